// Slave memory module (module 0x4A): single-datagram requests to a slave's ESC memory and the
// engine that runs them (slavememory_services.h tells the services; tarn/tarn_slavememory.h the
// exports).
//
// The module keeps one record per master (registrar_state), which the engine's handlers on the
// work executor receive as well. Its owner part (the pool of requests, the list of requests
// executed and not yet handed to the engine, the hold flag, the settings) is touched in the master
// environment under the master lock; its engine part (the list of group heads, the free send
// slots, the timer that paces the engine and the state of its passes) only on the work
// executor's thread. A request is the owner's until it is handed over (SVC_SLAVEMEMORY_ADMIT_TASK)
// and the engine's from then until it completes.
#pragma once

#include "core/env/env.h"
#include "master/systime/systime_services.h"
#include "slaves/slavememory/slavememory_services.h"

#include <cstdint>

struct TARN_COMMAND;
struct TARN_COMMAND_LIST;
struct TARN_ELEMENT_POOL;
struct TARN_SYSTIME_TIMER;
struct TARN_TASK_NODE;

namespace tarn::slavememory {

struct State;

// The master's settings ("slavememory.simult_requests", "sendscheduler.retries").
struct Settings {
    std::uint32_t simult_requests;
    std::uint32_t scheduler_retries;
};

inline constexpr std::uint64_t kPassPeriodNs = 1000000;
inline constexpr std::uint64_t kNever = ~std::uint64_t{0};

// The datagram commands of the requests.
inline constexpr std::uint8_t kAprd = 1;
inline constexpr std::uint8_t kApwr = 2;
inline constexpr std::uint8_t kFprd = 4;
inline constexpr std::uint8_t kFpwr = 5;
inline constexpr std::uint8_t kBrd = 7;

} // namespace tarn::slavememory

struct TARN_SLAVE_MEMORY_REQUEST {
    tarn::slavememory::State* owner; // the state of the environment that created it
    std::uint8_t command;            // kAprd, kApwr, kFprd, kFpwr or kBrd
    std::uint8_t notify_queue;       // executed by SVC_SLAVEMEMORY_EXECUTE: the handle is the word
    std::uint8_t requires_ready;
    std::uint8_t in_list;
    std::uint16_t address; // position or station address
    std::uint16_t offset;  // ESC offset
    std::uint32_t length;
    std::uint8_t* buffer;       // a read's destination (the caller's or the own buffer)
    const std::uint8_t* source; // a write's data (the caller's or the own copy)
    std::uint8_t* own_buffer;
    std::uint32_t flags;
    std::uint32_t retries; // the resend limit
    std::uint64_t timeout;
    TARN_ROUTE* route;
    TARN_HANDLE handle;
    TARN_SYNC_QUEUE* queue;
    TARN_ASYNC_REQUEST* completion;
    // The result, 7 until the request has completed (atomic access): the engine stores it last,
    // after it has completed the request's completion, and touches the request no more.
    std::uint32_t status;
    // The engine's.
    std::uint64_t deadline;
    std::uint8_t deadline_set; // the first pass that met it set the deadline
    std::uint8_t waits_ready;  // queued behind the master's ready request
    std::uint8_t listed;       // the datagram is in the request's command list
    std::uint32_t failures;
    std::uint8_t has_slot;
    std::uint16_t wkc;
    TARN_COMMAND* datagram;
    TARN_COMMAND_LIST* list;
    TARN_ASYNC_REQUEST* transfer; // the datagram on its way, else null
    // A group head's place in the pending list or the engine's list; its members behind it.
    TARN_SLAVE_MEMORY_REQUEST* previous;
    TARN_SLAVE_MEMORY_REQUEST* next;
    TARN_SLAVE_MEMORY_REQUEST* member;      // the next member of its group
    TARN_SLAVE_MEMORY_REQUEST* last_member; // a pending head's last member
};

namespace tarn::slavememory {

struct State {
    TARN_ENV* env;
    State* master;     // itself
    Settings settings; // read at the master's parameter event
    TARN_ELEMENT_POOL* requests;
    TARN_SLAVE_MEMORY_REQUEST* pending_head;
    TARN_SLAVE_MEMORY_REQUEST* pending_tail;
    std::uint8_t hold;
    std::uint32_t remote_requests;    // made by remote clients and not destroyed (SYS thread only)
    TARN_ASYNC_REQUEST* step_request; // the master's shutdown while the engine stops
    // The engine (work executor only).
    std::uint8_t slots_counted; // free_slots was taken from the settings
    std::uint32_t free_slots;
    TARN_SLAVE_MEMORY_REQUEST* list_head;
    TARN_SLAVE_MEMORY_REQUEST* list_tail;
    TARN_TASK_NODE* timer_node;
    TARN_SYSTIME_TIMER* timer;
    TARN_LOCAL_TIME_READ time_read;
    std::uint64_t pass_time;
    std::uint8_t pass_running;
    std::uint8_t suspended;
    std::uint8_t stopped; // the master shuts down: nothing starts, whatever ends ends with 0x8041
    std::uint8_t in_pass;
    std::uint32_t timer_stops; // stops of the timer not yet done
    std::uintptr_t shutdown;   // the shutdown's argument while it waits for the timer
};

// slavememory.cpp
State* state_of(void* context);
bool is_read(const TARN_SLAVE_MEMORY_REQUEST* request);
bool is_write(const TARN_SLAVE_MEMORY_REQUEST* request);

// slavememory_engine.cpp: tasks and hooks of the engine (work executor).
TARN_RESULT engine_admit(TARN_RESULT previous, TARN_ENV* env, void* context,
                         std::uintptr_t argument);
TARN_RESULT engine_timer(TARN_RESULT previous, TARN_ENV* env, void* context,
                         std::uintptr_t argument);
TARN_RESULT engine_pass(TARN_RESULT previous, TARN_ENV* env, void* context,
                        std::uintptr_t argument);
TARN_RESULT engine_send(TARN_RESULT previous, TARN_ENV* env, void* context,
                        std::uintptr_t argument);
TARN_RESULT engine_transfer_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT engine_timer_stopped(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT engine_shutdown(TARN_RESULT previous, TARN_ENV* env, void* context,
                            std::uintptr_t argument);
TARN_RESULT engine_status_changed(TARN_ENV* env, void* context, std::uint32_t old_status,
                                  std::uint32_t new_status);

// slavememory_remote.cpp: the remote forms, recorded by the module's entry.
TARN_RESULT remote_record(TARN_ENV* env);

} // namespace tarn::slavememory

TARN_RESULT slavememory_module_entry(TARN_ENV* env, void* module_context);
