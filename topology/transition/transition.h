// Transition module (module 0x2D): the master's and the slaves' state machine
// (transition_services.h).
//
// The module reads the ENI's init commands of the master and of every slave, and works in passes
// started by the auto-recovery's beat: a pass refreshes every slave's online, current and
// requested state, selects the slaves that move, runs the steps of their cells of the transition
// table (transition_table.h), sets their new current states, recomputes the master's state and
// reports. Everything of a pass runs as tasks on the work executor, one after the other.
//
// Files: transition.cpp (registrations, context, settings, ENI reader, configuration life, texts),
// transition_pass.cpp (passes, steps and jobs), transition_command.cpp (sending and checking the
// init commands), transition_api.cpp (the exports).
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_states.h"
#include "topology/transition/transition_services.h"
#include "topology/transition/transition_table.h"

#include <cstdint>

struct TARN_PI_AREA_CLIENT;
struct TARN_COMMAND;
struct TARN_SYNC_QUEUE;
struct TARN_TASK_DESC;

TARN_RESULT transition_module_entry(TARN_ENV* env, void* module_context);
// The online-state monitor's part of the module entry (transition_monitor.cpp): it registers the
// rest of the monitor once the modules are registered, and only with master redundancy on.
TARN_RESULT transition_monitor_entry(TARN_ENV* env);

// Requires of an init command.
inline constexpr std::uint8_t TARN_INITCMD_REQUIRES_NONE = 0;
inline constexpr std::uint8_t TARN_INITCMD_REQUIRES_FRAME = 1;
inline constexpr std::uint8_t TARN_INITCMD_REQUIRES_CYCLE = 2;

// One ENI InitCmd, of the master or of a slave.
struct TARN_INIT_COMMAND {
    std::uint32_t transitions; // TARN_TRANSITION_MASK bits
    char* comment;
    std::uint8_t before_slave; // master only
    std::uint8_t requires_;
    std::uint8_t command;
    std::uint8_t has_data;   // Data or DataLength came
    std::uint8_t has_length; // the data length is fixed
    std::uint16_t adp;
    std::uint16_t ado;
    std::uint32_t address; // ADP low, ADO high
    std::uint16_t expected_wkc;
    std::uint8_t* data;
    std::uint32_t length;
    std::uint32_t retries;
    std::uint8_t* validate_data;
    std::uint8_t* validate_mask;
    std::uint32_t validate_timeout_ms;
};

struct TARN_INIT_COMMAND_LIST {
    TARN_INIT_COMMAND* commands;
    std::uint32_t count;
};

// A slave's record; one per configured slave, in configuration order.
// A slave's AL status error as the pass sees it: the AL status of the last scan shows the error
// indication, and that error's AL status code has been reported.
inline constexpr std::uint8_t TARN_TRANSITION_AL_ERROR_SHOWN = 0x01;
inline constexpr std::uint8_t TARN_TRANSITION_AL_ERROR_REPORTED = 0x02;

struct TARN_SLAVE_TRANSITION {
    std::uint32_t online;
    std::uint32_t current;
    std::uint32_t requested;
    std::uint32_t next;
    std::int32_t step; // -1 after the load
    std::uint16_t fixed_address;
    std::uint8_t lock;
    std::uint8_t excluded;
    std::uint8_t selected;
    std::uint8_t al_error; // TARN_TRANSITION_AL_ERROR_... bits
    TARN_RESULT step_result;
    std::uint32_t failed_transition;
    std::uint32_t failed_attempts;
    std::uint32_t previous_online; // of the last refresh, for the attempts lock
    std::uint32_t previous_requested;
    std::uint32_t lock_bit_offset; // ".InfoData.SlaveLockStatus"
    TARN_INIT_COMMAND_LIST commands;
};

// The init commands of one Slave element of the ENI while it is read, keyed by the element's
// place among the Slave elements (records of the slave module come and go during the read, so
// their handles can repeat).
struct TARN_TRANSITION_ENI_SLAVE {
    std::uint32_t key;
    std::uint16_t fixed_address;
    std::uint8_t has_address;
    TARN_INIT_COMMAND_LIST commands;
};

struct TARN_TRANSITION_JOB;
struct TARN_TRANSITION_RUN;

struct TARN_TRANSITION_CONTEXT {
    // The built-in table, or the master's own once its INI section changed a cell.
    const TARN_TRANSITION_TABLE* table;
    TARN_TRANSITION_TABLE* own_table;
    TARN_TRANSITION_TEXTS* texts; // from the INI section's read to the master's start
    TARN_ENV* master;
    // Settings.
    std::uint32_t slave_transition_attempts;
    std::uint32_t max_commands_per_slave;
    std::uint8_t disable_slave_follow_state;
    std::uint8_t disable_group_transfer;
    std::uint8_t disable_group_wait;
    std::uint8_t enable_common_lock;
    std::uint8_t disable_group_lock;
    // What the ENI read gives.
    TARN_INIT_COMMAND_LIST master_commands;
    TARN_TRANSITION_ENI_SLAVE* eni_slaves;
    std::uint32_t eni_slave_count;
    std::uint32_t slave_elements; // Slave elements seen so far
    // The loaded configuration.
    TARN_SLAVE_TRANSITION* slaves;
    std::uint32_t slave_count;
    std::uint8_t active; // 1 from the end of the load to the unload (atomic_ref)
    // Variables: "Master.Control.RequestedState" (outputs), "Master.InfoData.CurrentState",
    // "Transition.BusStatus" and the slaves' lock bytes (inputs).
    std::uint32_t requested_bit_offset;
    std::uint32_t requested_bit_size;
    std::uint32_t current_bit_offset;
    std::uint32_t current_bit_size;
    std::uint32_t bus_status_bit_offset;
    std::uint32_t input_block; // byte offsets of our blocks, or all ones
    std::uint32_t output_block;
    TARN_PI_AREA_CLIENT* reader; // the requested state
    std::uint8_t* reader_buffer;
    TARN_PI_AREA_CLIENT* writer; // our inputs
    std::uint8_t* writer_buffer;
    std::uint32_t bus_status;
    std::uint32_t master_requested;
    // The running pass (work executor).
    TARN_ASYNC_REQUEST* pass_request;
    TARN_ASYNC_REQUEST* step_request;
    TARN_RESULT pass_result;
    std::uint8_t pass_running;
    std::uint8_t abort;
    std::uint8_t master_mode;
    std::uint32_t phase;
    std::uint32_t next_master_command;
    std::uint32_t batch_queued;
    std::uint32_t batch_finished;
    std::uint32_t acks_running; // error acknowledges of the pass's start in flight
    TARN_TRANSITION_JOB* jobs;  // of the running step
    std::uint32_t jobs_running;
    TARN_ASYNC_REQUEST* safety_request; // the safety-status task's own, behind the load
    TARN_SYNC_QUEUE* safety_queue;      // the load's queue, on which the word's write completes
    TARN_ASYNC_REQUEST* unload_request; // the unload's own, completed once the records are gone
    TARN_SYNC_QUEUE* unload_queue;
    TARN_ASYNC_REQUEST* unload_gate;      // completed by the work executor once no pass runs
    TARN_ASYNC_REQUEST* unload_gate_made; // the same gate, released by the unload's finish
    // The gate on its way to the work executor, which alone touches unload_gate: written before
    // the unload's wait task is posted, taken by that task.
    TARN_ASYNC_REQUEST* unload_gate_handoff;
    TARN_ASYNC_REQUEST* held_request; // an earlier recovery part the pass waits for
    // The clock of the validation time-outs (tests give their own).
    std::uint64_t (*now_ns)();
    // Tests: a job-creation failure after this many jobs (all ones: never).
    std::uint32_t fail_job_after;
};

// One slave's part of one step.
struct TARN_TRANSITION_JOB {
    TARN_TRANSITION_CONTEXT* context;
    TARN_SLAVE_TRANSITION* slave;
    TARN_TRANSITION_JOB* next;
    std::uint32_t mask;
    std::uint32_t cursor; // entries of the job's lists handled
    std::uint32_t queued; // commands of the running batch
    std::uint32_t finished;
    TARN_RESULT result;
    TARN_ASYNC_REQUEST* mailbox_request;
    std::uint8_t next_cycle;
    std::uint8_t mailbox_done;
    std::uint8_t done;
    std::uint8_t stage;   // where run_job is (transition_pass.cpp)
    std::uint8_t retired; // the slave's step was finished with this job's result
};

// One init command on its way.
struct TARN_TRANSITION_RUN {
    TARN_TRANSITION_CONTEXT* context;
    TARN_TRANSITION_JOB* job; // null for a master init command sent once for all slaves
    const TARN_INIT_COMMAND* command;
    std::uint16_t index; // in its list
    std::uint8_t master; // a master init command
    std::uint8_t type;   // as sent
    std::uint16_t address_adp;
    std::uint16_t fixed_address; // the slave's, 0xFFFF for all slaves
    std::int16_t adapter;        // route, -1 none
    std::uint32_t mask;
    std::uint16_t wkc;
    std::uint8_t* data;   // what is written (a copy, subscribers may change it)
    std::uint8_t* buffer; // what comes back
    std::uint32_t sends;
    std::uint64_t deadline; // 0: no validation time-out
    TARN_COMMAND* scheduler_command;
    TARN_ASYNC_REQUEST* transfer;
    TARN_ASYNC_REQUEST* before_request;
    // A slave that shows the error indication where its AL status is checked has refused the
    // state: its AL status code is read once (refusal 1 while the read is out, 2 once reported).
    std::uint8_t refusal;
    std::uint8_t code[2];
};

// The event of a slave that refused a state (tarn/tarn_states.h): p1 its fixed address, p2
// to << 16 | from, p3 its AL status code, or kTransitionCodeNotRead when that could not be read.
inline constexpr std::uint32_t kTransitionSlaveRefused = TARN_EVENT_SLAVE_REFUSED_STATE;
inline constexpr std::uint32_t kTransitionCodeNotRead = 0xFFFFFFFFu;
// A slave's AL status error seen at the start of a pass (tarn/tarn_states.h): p1 its fixed
// address, p2 master's state << 16 | the state it reports, p3 as above.
inline constexpr std::uint32_t kTransitionSlaveAlError = TARN_EVENT_SLAVE_AL_ERROR;
// A slave's init commands write another station address than its PhysAddr: p1 the PhysAddr,
// p2 the address written, p3 the address the master uses (the PhysAddr).
inline constexpr std::uint32_t kTransitionStationAddressDiffers = 0x202D001F;

TARN_TRANSITION_CONTEXT* transition_context(void* context);

// Variables (transition.cpp).
TARN_RESULT transition_write_lock(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self,
                                  TARN_SLAVE_TRANSITION* slave);
TARN_RESULT transition_write_master_state(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self,
                                          std::uint8_t state);
TARN_RESULT transition_write_bus_status(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self,
                                        std::uint32_t status);
TARN_RESULT transition_read_requested(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self,
                                      std::uint8_t* value);
void transition_raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1 = 0, std::uint32_t p2 = 0,
                      std::uint32_t p3 = 0);

// Passes (transition_pass.cpp), on the work executor.
TARN_RESULT transition_on_autorecovery_start(TARN_ENV* env, void* context,
                                             TARN_ASYNC_REQUEST** slot);
TARN_RESULT transition_on_autorecovery_abort(TARN_ENV* env, void* context);
TARN_RESULT transition_on_autorecovery_check(TARN_ENV* env, void* context);
TARN_RESULT transition_task_pass_after(TARN_RESULT previous, TARN_ENV* env, void* context,
                                       std::uintptr_t argument);
TARN_RESULT transition_task_select(TARN_RESULT previous, TARN_ENV* env, void* context,
                                   std::uintptr_t argument);
TARN_RESULT transition_task_run_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                                     std::uintptr_t argument);
TARN_RESULT transition_task_run_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                                    std::uintptr_t argument);
TARN_RESULT transition_task_job_continue(TARN_RESULT previous, TARN_ENV* env, void* context,
                                         std::uintptr_t argument);
// A job's part or the step's master part has ended its batch (transition_command.cpp calls).
void transition_batch_done(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self, TARN_TRANSITION_JOB* job);
// Frees what the pass holds when the master goes.
void transition_drop_pass(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self);
// Finishes an unload that waited for the pass (transition.cpp).
void transition_unload_after_pass(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self);
// Queues a task behind the master's ready request (at once where the master has none).
TARN_RESULT transition_after_ready(TARN_ENV* env, const TARN_TASK_DESC* desc,
                                   std::uintptr_t argument);

// Init commands (transition_command.cpp), on the work executor.
// Queues the next batch of the list from *cursor: master commands (per slave when job is given
// and master mode is off, else once for all), or the slave's own. Gives the number queued; an
// error of queuing in *result.
std::uint32_t transition_queue_master_batch(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self,
                                            TARN_TRANSITION_JOB* job, std::uint32_t* cursor,
                                            std::uint32_t mask, bool before, TARN_RESULT* result);
std::uint32_t transition_queue_slave_batch(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self,
                                           TARN_TRANSITION_JOB* job, std::uint32_t* cursor,
                                           TARN_RESULT* result);
TARN_RESULT transition_task_send_cmd(TARN_RESULT previous, TARN_ENV* env, void* context,
                                     std::uintptr_t argument);
TARN_RESULT transition_task_cmd_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                                     std::uintptr_t argument);
TARN_RESULT transition_task_cmd_resend(TARN_RESULT previous, TARN_ENV* env, void* context,
                                       std::uintptr_t argument);
// The error acknowledges of a pass's start (transition_command.cpp): every included slave whose
// AL status shows the error indication has its AL status code read and reported (once per
// error) and the error acknowledged in the state it reports, unless the attempts lock holds it.
// Gives the number started; transition_acks_done follows the last one's end.
std::uint32_t transition_acknowledge_errors(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self);
// Before the selection: every included slave that the scan found below its current state has its
// AL status read back at its station address; transition_read_backs_done follows the last one's
// end. Gives the number started.
std::uint32_t transition_read_back_drops(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self);
void transition_read_backs_done(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self);
// The AL status byte read back becomes the slave's online state (the slave module's too), with
// the next state and the lock byte it gives.
void transition_take_online_state(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self,
                                  TARN_SLAVE_TRANSITION* slave, std::uint8_t al_status);
void transition_acks_done(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self);
TARN_RESULT transition_task_ack_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                                     std::uintptr_t argument);
// Frees an init command list's contents.
void transition_free_commands(TARN_ENV* env, TARN_INIT_COMMAND_LIST* list);

// Test hook: the clock of the validation time-outs of a master (null: the monotonic clock) and a
// job-creation failure after n jobs (all ones: none).
void transition_set_test_clock(TARN_ENV* master, std::uint64_t (*now_ns)());
void transition_set_test_job_limit(TARN_ENV* master, std::uint32_t jobs);
