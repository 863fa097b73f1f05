// The frame every provider of the autoconfigurator works in. A provider is a sub-module of the
// autoconfigurator with a registrar module id of its own (autoconf_provider_module), a state per
// master (its handlers' context), one step service and a run hook on SVC_AUTOCONF_ON_RUN. In each
// pass the run hooks chain the providers' steps one behind the other, in the order the providers
// were recorded; a step works on what changed in the tree in the previous pass and hands the
// pass's result on to the next. An error makes every later step of the pass pass it on unworked.
//
// Two shapes:
// - a direct provider does its pass in one go: its state begins with TARN_AUTOCONF_DIRECT_STATE,
//   its run hook is autoconf_direct_run_hook and its step autoconf_direct_step with the pass
//   function;
// - a sequence provider runs a step sequence that may wait for the bus: its state begins with
//   TARN_AUTOCONF_SEQUENCE_STATE, its run hook is autoconf_sequence_run_hook with the first step
//   and its step autoconf_sequence_step. The sequence's result is the provider's.
//
// A provider's table then reads (for a direct provider of number p):
//     constexpr TARN_TASK_DESC kStep = autoconf_step_desc(SVC_..._STEP);
//     TARN_RESULT on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
//                        TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link)
//     { return autoconf_direct_run_hook(env, context, object, queue, link, &kStep); }
//     TARN_RESULT step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
//     { return autoconf_direct_step(env, context, argument, pass); }
//     constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
//         registrar_state<State>(TARN_ENV_KIND_MASTER, nullptr, nullptr),
//         registrar_hook<SVC_AUTOCONF_ON_RUN, on_run>(TARN_ENV_KIND_MASTER),
//         registrar_implement<SVC_..._STEP, step>(TARN_ENV_KIND_MASTER),
//     };
//     registrar_record_table(env, autoconf_provider_module(p), kRegistrations, ...);
//
// Everything runs in the thread that processes the object's sync queue.
#pragma once

#include "autoconfig/autoconfig_services.h"
#include "core/env/env.h"
#include "runtime/stepjob/stepjob.h"
#include "runtime/tasks/taskqueue.h"

#include <cstdint>

struct TARN_ASYNC_REQUEST;
struct TARN_SYNC_QUEUE;

// A job that waits for asynchronous services in the middle of its work (runtime/stepjob).
using TARN_STEP_SEQUENCE = TARN_STEP_JOB;

// The executor mask of the providers' tasks names no class: they are only appended to requests
// bound to the object's sync queue and run where that queue is processed.
inline constexpr TARN_EXECUTOR_MASK TARN_AUTOCONF_TASK_MASK = 0x20000000u;
inline constexpr std::uint32_t TARN_AUTOCONF_TASK_PRIORITY = 0x2000;

template <std::uint32_t Id> constexpr TARN_TASK_DESC autoconf_step_desc(TaskService<Id>)
{
    return TARN_TASK_DESC{TARN_AUTOCONF_TASK_MASK, TARN_AUTOCONF_TASK_PRIORITY, 0, Id};
}

struct TARN_AUTOCONF_DIRECT_STATE {
    TARN_AUTOCONF_OBJECT* object; // of the current run
    TARN_SYNC_QUEUE* queue;
    TARN_ASYNC_REQUEST* child; // this provider's request of the current pass
};

struct TARN_AUTOCONF_SEQUENCE_STATE {
    TARN_AUTOCONF_OBJECT* object;
    TARN_SYNC_QUEUE* queue;
    TARN_STEP_SEQUENCE sequence;
};

// A direct provider's pass over the tree; its result is handed on.
using TarnAutoconfPass = TARN_RESULT (*)(TARN_ENV* env, void* state);

// Run hooks: chain the provider's step behind the request the link holds and leave the
// provider's own request there. 7 when chained, else the error.
TARN_RESULT autoconf_direct_run_hook(TARN_ENV* env, void* state, TARN_AUTOCONF_OBJECT* object,
                                     TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link,
                                     const TARN_TASK_DESC* step);
TARN_RESULT autoconf_sequence_run_hook(TARN_ENV* env, void* state, TARN_AUTOCONF_OBJECT* object,
                                       TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link,
                                       TarnStepFunction first, const TARN_TASK_DESC* step);

// Step services: take the previous provider's result and, unless it is an error, do this
// provider's work. Always 0: the outcome travels in the provider's request.
TARN_RESULT autoconf_direct_step(TARN_ENV* env, void* state, std::uintptr_t argument,
                                 TarnAutoconfPass pass);
TARN_RESULT autoconf_sequence_step(TARN_ENV* env, void* state, const TARN_TASK_DESC* step);

// How many bus reads a provider may have outstanding on the run's queue at once: each holds two
// of its entries (its completion and the task behind it), and the pass's own requests and the
// sequence's wait need theirs, so the reads take at most a quarter of it (at least 1).
std::uint32_t autoconf_queue_share(TARN_ENV* env, TARN_SYNC_QUEUE* queue);
