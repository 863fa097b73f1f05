// EEPROM module (module 0x49): slave SII EEPROM requests and the engine that runs them
// (eeprom_services.h tells the services; tarn/tarn_eeprom.h the exports).
//
// The module's state lives in the master environment and in every work, sync and sys executor
// environment (registrar_state): each keeps a pool of the requests created there, its list of
// requests executed and not yet handed to the engine, and a hold flag. The master's record also
// keeps the settings; the work executor's record owns the engine: the access slots (each with
// its scheduler command, its register areas and the step job of the request it runs), the
// engine's list of requests, the timer that paces it and the state of its passes. Only the work
// executor's thread touches the engine; a request is the creating environment's until it is
// handed over (SVC_EEPROM_ADMIT_TASK) and the engine's from then until it completes.
#pragma once

#include "core/env/env.h"
#include "master/systime/systime_services.h"
#include "runtime/stepjob/stepjob.h"
#include "slaves/eeprom/eeprom_sequence.h"
#include "slaves/eeprom/eeprom_services.h"

#include <cstdint>

struct TARN_COMMAND;
struct TARN_ELEMENT_POOL;
struct TARN_SYSTIME_TIMER;
struct TARN_TASK_NODE;

namespace tarn::eeprom {

struct State;
struct Slot;

// The master's settings ("ss.eeprom.*" and "sendscheduler.retries").
struct Settings {
    std::uint32_t read_retries;
    std::uint32_t write_retries;
    std::uint32_t pdi_retries;
    std::uint8_t pdi_ignore;
    std::uint8_t crc_error_ignore;
    std::uint8_t load_error_ignore;
    std::uint64_t command_timeout; // ns; 0: the scheduler's default (the key fills the low word)
    std::uint32_t max_requests;
    std::uint32_t scheduler_retries;
};

inline constexpr std::uint64_t kPassPeriodNs = 1000000;

} // namespace tarn::eeprom

struct TARN_EEPROM_REQUEST {
    tarn::eeprom::State* owner; // the state of the environment that created it
    std::uint32_t kind;         // as created; the running copy is the progress
    std::uint16_t address;
    std::uint8_t api;          // made by an API form: registered as a handle, own buffer
    std::uint8_t run_once;     // made by SVC_EEPROM_RUN_REQUEST: destroyed when fired
    std::uint8_t notify_queue; // executed by SVC_EEPROM_EXECUTE: the handle becomes the word
    std::uint8_t blocked;      // behind a lock marker
    std::uint8_t returning;    // giving the EEPROM back to the PDI
    std::uint8_t admitted;     // in the engine's list
    std::uint8_t lock_first;   // the first marker of a lock
    std::uint32_t offset;
    std::uint32_t length;
    std::uint8_t* buffer;       // a read's destination (the caller's or the own buffer)
    const std::uint8_t* source; // a write's data
    std::uint8_t* own_buffer;
    std::uint32_t flags;
    std::uint64_t timeout;
    std::uint64_t deadline; // 0: not set yet
    TARN_ROUTE* route;
    std::uint32_t lock_key;
    TARN_HANDLE handle;
    TARN_SYNC_QUEUE* queue;
    TARN_ASYNC_REQUEST* completion;
    // The result, 7 until the request has completed (atomic access): the engine stores it last,
    // after it has completed the request's completion, and touches the request no more.
    std::uint32_t status;
    // The engine's.
    tarn::eeprom::Slot* slot;
    tarn::eeprom::SiiProgress progress;
    TARN_EEPROM_REQUEST* previous; // the pending list, then the engine's list
    TARN_EEPROM_REQUEST* next;
    TARN_EEPROM_REQUEST* waits_for;    // the earlier request to the same slave
    TARN_EEPROM_REQUEST* next_waiting; // the later one
    TARN_EEPROM_REQUEST* lock_next;    // the next marker of the same lock
};

namespace tarn::eeprom {

struct Slot {
    Slot* next_free;
    State* engine;
    TARN_EEPROM_REQUEST* request;
    std::uint16_t address_word; // the station address, or the negated position
    std::uint8_t read_type;
    std::uint8_t write_type;
    std::uint8_t pdi_owned;   // the request took the EEPROM from the PDI
    std::uint8_t config_read; // 0x0500 as read before taking it
    std::uint8_t deferred;    // 2: the step waits one pass more, 1: it runs at the next pass
    std::uint8_t in_return;   // the datagram in flight is RETURN's
    std::uint8_t concluded;   // the request's sequence has ended: the slot goes back
    std::uint8_t write_area[8];
    std::uint8_t read_area[SII_IMAGE_BYTES]; // registers 0x0500-0x050F
    std::uint16_t wkc;
    TARN_COMMAND* command;
    TARN_ASYNC_REQUEST* transfer; // the datagram in flight, else null
    TARN_RESULT first_error;
    TARN_RESULT finish_code; // what the finishing step ends the request with
    TARN_RESULT step_result; // of the last datagram, as checked
    std::uint32_t resends;
    std::uint32_t resend_limit;
    // The last datagram, to send again when it was lost.
    std::uint16_t sent_register;
    std::uint8_t sent_write;
    std::uint8_t sent_length;
    TARN_STEP_JOB job;
};

struct State {
    TARN_ENV* env;
    State* master;            // the master environment's state (itself there)
    std::uint32_t executor;   // the environment's classes; 0 in the master environment
    Settings settings;        // the master's
    TARN_ELEMENT_POOL* requests;
    TARN_EEPROM_REQUEST* pending_head;
    TARN_EEPROM_REQUEST* pending_tail;
    std::uint8_t hold;
    std::uint16_t lock_counter;
    std::uint32_t remote_requests; // SYS: made by remote clients and not destroyed
    TARN_ASYNC_REQUEST* step_request; // the master's shutdown while the engine stops
    // The engine (work executor only).
    std::uint8_t slots_made; // the slots were made (their count may be 0)
    Slot* slots;
    std::uint32_t slot_count;
    Slot* free_slots;
    TARN_EEPROM_REQUEST* list_head;
    TARN_EEPROM_REQUEST* list_tail;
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

// The work executor's state, with the engine; null where there is none.
State* engine_of(TARN_ENV* env, State* state);

// eeprom.cpp
void request_destroy(TARN_ENV* env, TARN_EEPROM_REQUEST* request);

// eeprom_engine.cpp: tasks and hooks of the engine (work executor).
TARN_RESULT engine_admit(TARN_RESULT previous, TARN_ENV* env, void* context,
                         std::uintptr_t argument);
TARN_RESULT engine_timer(TARN_RESULT previous, TARN_ENV* env, void* context,
                         std::uintptr_t argument);
TARN_RESULT engine_pass(TARN_RESULT previous, TARN_ENV* env, void* context,
                        std::uintptr_t argument);
TARN_RESULT engine_step_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);
TARN_RESULT engine_timer_stopped(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT engine_unlock(TARN_RESULT previous, TARN_ENV* env, void* context,
                          std::uintptr_t argument);
TARN_RESULT engine_shutdown(TARN_RESULT previous, TARN_ENV* env, void* context,
                            std::uintptr_t argument);
TARN_RESULT engine_status_changed(TARN_ENV* env, void* context, std::uint32_t old_status,
                                  std::uint32_t new_status);
// Makes the slots of the work executor's engine and their scheduler commands (once, with the
// engine's first request: a master that never reads an EEPROM holds none).
TARN_RESULT engine_create(TARN_ENV* env, State* state);
void engine_destroy(TARN_ENV* env, State* state);

// eeprom_remote.cpp: the remote forms, recorded by the module's entry.
TARN_RESULT remote_record(TARN_ENV* env);

} // namespace tarn::eeprom

TARN_RESULT eeprom_module_entry(TARN_ENV* env, void* module_context);
