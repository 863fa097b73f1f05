// The master module (module 3): the master object of every master environment, its life-cycle
// services, the start phases and start steps through which every other module comes up, the
// asynchronous teardown that freeing a master waits for, the master's own INI keys, the name and
// CRC that the loaded ENI declares, and the texts of the events of module 3.
//
// Who calls what: the master creator calls master_create_instance, master_start_instance,
// master_begin_teardown and master_destroy_instance on the thread that creates or frees the
// master. The start continuation and the teardown steps run as tasks from the master's message
// queue in the thread that runs or waits on that queue; none of them blocks.
#pragma once

#include "core/env/env.h"
#include "core/handles/handles.h"
#include "master/instance/master_services.h"
#include "runtime/stepjob/stepjob.h"
#include "runtime/tasks/taskqueue.h"

#include <cstdint>

// Instance names have at most this many characters.
inline constexpr std::uint32_t TARN_MASTER_NAME_MAX = 255;
inline constexpr char TARN_MASTER_DEFAULT_NAME[] = "QORMaster";
inline constexpr std::uint32_t TARN_MASTER_FOLDER_SIZE = 259;

struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;
struct TARN_OS_TIMER;
struct TARN_SYSTIME_OS_TIMER;

// Start phases passed (cleared when the start begins).
using TARN_MASTER_PHASE = std::uint32_t;
inline constexpr TARN_MASTER_PHASE TARN_MASTER_PHASE_OPEN = 0x1;
inline constexpr TARN_MASTER_PHASE TARN_MASTER_PHASE_OPEN_LATE = 0x2;
inline constexpr TARN_MASTER_PHASE TARN_MASTER_PHASE_EXECUTORS = 0x4;

// One per master, from the master environment's heap; the environment's user object and module
// 3's context there, so every module-3 handler of the master receives it as handler context.
struct TARN_MASTER_DESCRIPTOR {
    TARN_ENV* env;
    char folder_name[TARN_MASTER_FOLDER_SIZE]; // "DefaultFolder"
    char share_name[TARN_MASTER_FOLDER_SIZE];  // "ShareName"
    char* eni_master_name;                     // "EtherCATConfig/Config/Master/Info/Name" or null
    char name[TARN_MASTER_NAME_MAX + 1];       // instance name
    char* eni_crc;                             // "EtherCATConfig/CRC" or null
    std::uint32_t cycle_counter;
    TARN_TASK_NODE* offline_tick_node;
    TARN_SYSTIME_OS_TIMER* offline_timer;
    std::uint32_t offline_cycle_ns; // "scheduler.offlinecycle.nanoseconds"
    std::uint8_t cyclic_started;
    std::uint8_t cyclic_stopping;
    std::uint8_t cyclic_sequence; // a start or stop of cyclic operation is under way (atomic)
    std::uint8_t external_timing;
    TARN_RESULT last_result;
    std::uint64_t cycle_time_ns;
    std::uint64_t external_cycle_time_ns;
    TARN_RESULT detach_all_result;
    TARN_STEP_JOB detach_all_job; // the connection's detach of every channel
    TARN_TASK_NODE* cyclic_timer_node;
    TARN_SYSTIME_OS_TIMER* cyclic_timer;
    TARN_ASYNC_REQUEST* cyclic_stop_request;
    TARN_SYNC_QUEUE* cyclic_queue;
    std::uint32_t pending_attaches;
    std::uint32_t pending_detaches;
    std::uint32_t cyclic_start_step;
    TARN_SYNC_QUEUE* shutdown_queue;
    TARN_ASYNC_REQUEST* shutdown_request;
    TARN_SYNC_QUEUE* detach_all_queue;
    TARN_ASYNC_REQUEST* detach_all_request;
    TARN_SYNC_QUEUE* teardown_queue;
    TARN_ASYNC_REQUEST* teardown_request;
    TARN_MASTER_PHASE phase;
    std::uint32_t start_step;
    TARN_SYNC_QUEUE* start_queue;
    TARN_ASYNC_REQUEST* start_request;
    std::uint32_t rpc_transport_buffer_size; // "rpc.transport_buffer_size"
    // The master's message queue (its API handle is the environment's message_queue word), and
    // whether the creator made it (then it goes with the master) or the application gave it.
    TARN_SYNC_QUEUE* message_queue;
    std::uint8_t owns_message_queue;
    // Cyclic operation: the status update that an asynchronous stop's handlers chained their work
    // behind, fired once that work has ended.
    TARN_ASYNC_REQUEST* cyclic_status_request;
};

// Event codes of module 3 raised by the module itself.
inline constexpr std::uint32_t TARN_MASTER_EVENT_RPC_BUFFER_TOO_SMALL = 0x10030017u;

// ---------------------------------------------------------------------------------------------
// Direct functions of the master creator.

// On the new, empty master environment before SVC_CREATOR_ON_ENV_CREATED: the descriptor and the
// master's services. 0x8002 for a name of more than 255 characters, 0x8001 without memory. What
// was made before a failure stays; master_destroy_instance removes it.
TARN_RESULT master_create_instance(TARN_ENV* env, const char* name, const char* folder_name,
                                   const char* share_name);
// Reads the master's INI section, runs the open phases, starts the executors and runs the start
// steps. 0 when everything completed at once; 7 when a step suspended the start, with the
// request that completes with the sequence's result in *request; else the error.
TARN_RESULT master_start_instance(TARN_ENV* env, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request);
// Starts the teardown chain on the queue: 7 and in *request the request that completes with 0
// once the chain (stop cyclic work, shutdown, executor round) has ended. The creator's task that
// waits for that request removes the master handle, under the creator lock and outside the
// master lock, before it destroys the master.
TARN_RESULT master_begin_teardown(TARN_ENV* env, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request);
// Close, environment destroyed, services withdrawn, descriptor and environment freed; 0.
TARN_RESULT master_destroy_instance(TARN_ENV* env);
// The index-th handler of SVC_MASTER_EVT_START_STEP; 0x8004 past the end of the chain.
TARN_RESULT master_run_start_step(TARN_ENV* env, std::uint32_t index, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request);
// The index-th handler of a step chain of the same form (queue, in/out request), such as
// SVC_MASTER_EVT_CYCLIC_START; 0x8004 past the end of the chain or when it is not declared. With
// ran given, *ran tells whether a handler ran (so that its own 0x8004 is told from the end).
TARN_RESULT master_run_chain_step(TARN_ENV* env, TARN_SERVICE_ID chain, std::uint32_t index,
                                  TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request,
                                  bool* ran = nullptr);
// Runs the task service of next behind the request (the request as its argument), or at once
// when there is none or it takes no further task.
TARN_RESULT master_run_after(TARN_ENV* env, TARN_ASYNC_REQUEST* request,
                             const TARN_TASK_DESC& next);
// The descriptor of a master environment, or null.
TARN_MASTER_DESCRIPTOR* master_descriptor(TARN_ENV* env);

// Module entry (third in the module list). Calls master_lock_register at its end.
TARN_RESULT master_module_entry(TARN_ENV* env, void* module_context);
