// The DC module (module 0x22): the records behind dc_services.h and the module entry of the fixed
// module list.
//
// The ENI reader, the configuration load and unload and the cyclic start run in the master
// environment on the caller's thread; the start-up run, the flag setter and the transition hooks
// on WORK, while cyclic operation runs. The context is one record per master, which every
// environment of the master sees.
#pragma once

#include "core/env/env.h"
#include "dc/dc_services.h"
#include "master/systime/systime_services.h"

#include <cstdint>

struct TARN_ASYNC_REQUEST;
struct TARN_COMMAND;
struct TARN_COMMAND_LIST;
struct TARN_PI_RANGE;

// One cyclic command of the ENI as the module uses it; length 0: the ENI has none.
struct TARN_DC_CYCLIC_COMMAND {
    std::uint32_t input_offset;  // byte offset of its data in the inputs area
    std::uint32_t output_offset; // in the outputs area
    std::uint32_t length;
    std::uint32_t cyclic;
    std::uint32_t frame;
    std::uint32_t command;
    std::uint8_t type;
};

// A pending SYNC0 start-time computation of an init command.
struct TARN_DC_SYNC0_JOB {
    TARN_ASYNC_REQUEST* request; // what the init command waits for; null when none is pending
    std::uint8_t* data;
    std::uint32_t length;
    std::uint64_t base;        // shift time + 100 cycles
    TARN_LOCAL_TIME_READ read; // the master's local time, filled on RT
};

struct TARN_DC_SLAVE {
    std::uint32_t eni_flags;
    std::uint32_t status;
    std::uint16_t station_address;
    std::uint16_t bus_position; // 0xFFFF: not on the bus
    std::int64_t shift_time;
    std::uint64_t last_offset;
    TARN_DC_SYNC0_JOB sync0;
};

struct TARN_DC_PROBE {
    std::uint16_t station_address;
    TARN_COMMAND* command;
    TARN_ASYNC_REQUEST* transfer;
    std::uint16_t wkc;
    std::uint8_t data;
    std::uint8_t used;
    struct TARN_DC_CONTEXT* context;
};

struct TARN_DC_TIME_READ {
    TARN_DC_SLAVE* slave;
    TARN_COMMAND* time_command;
    TARN_COMMAND* offset_command;
    std::uint8_t time[8];
    std::uint8_t offset[8];
    std::uint16_t time_wkc;
    std::uint16_t offset_wkc;
};

struct TARN_DC_OFFSET_WRITE {
    TARN_DC_SLAVE* slave;
    TARN_COMMAND* command;
    TARN_ASYNC_REQUEST* transfer;
    std::uint16_t wkc;
    std::uint8_t data[8];
    struct TARN_DC_CONTEXT* context;
};

inline constexpr std::uint32_t TARN_DC_PROBES = 8;
inline constexpr std::uint16_t TARN_DC_DRIFT_FRAMES = 15000;
inline constexpr std::uint16_t TARN_DC_DRIFT_CREDITS = 25;

// One of the frames of the drift compensation that may be on the way at once: each has its own
// datagram and list, so that no list is queued twice.
struct TARN_DC_DRIFT_FRAME {
    TARN_ASYNC_REQUEST* transfer;
    TARN_COMMAND* command;
    TARN_COMMAND_LIST* list;
    std::uint8_t busy;
    struct TARN_DC_CONTEXT* context;
};

// The start-up run's record.
struct TARN_DC_STARTUP {
    TARN_ASYNC_REQUEST* previous; // the request of the chain's previous part
    TARN_ASYNC_REQUEST* own;      // the one this run completes
    std::uint8_t running;
    std::uint8_t abort;
    std::uint32_t frame_error;
    std::uint32_t probe_index;
    std::uint16_t probes_in_flight;
    TARN_DC_PROBE probes[TARN_DC_PROBES];
    std::uint32_t read_index;
    std::uint32_t read_count;
    TARN_COMMAND_LIST* read_list;
    TARN_ASYNC_REQUEST* read_request;
    TARN_DC_TIME_READ* reads; // read_count records, the reference clock's first
    std::uint16_t writes_in_flight;
    std::uint8_t synchronised_actions; // the reference's offset was right in this run
    std::uint64_t reference_time;
    std::uint64_t offset_to_publish;
    TARN_LOCAL_TIME_READ sample; // the master's local time, sampled on RT after the reads
    std::uint16_t drift_frames_left;
    std::uint16_t drift_credits;
    TARN_DC_DRIFT_FRAME drift[TARN_DC_DRIFT_CREDITS];
    std::uint8_t send_posted;
    std::uint32_t datagram_length;
    std::uint32_t result;
};

struct TARN_DC_CONTEXT {
    std::uint32_t config_status;
    std::uint64_t eni_user_shift_time;
    std::uint64_t user_shift_time; // the ENI's until the application sets its own
    std::uint32_t slave_count;
    std::uint32_t extra_count; // 1 once the master's entry is in the table
    TARN_DC_SLAVE** slaves;    // slave_count + extra_count entries
    std::uint16_t refclock_address;
    TARN_DC_SLAVE master_entry; // also the scratch entry of the ENI reader
    std::uint8_t in_dc_element;
    std::uint8_t skip_master_synchronization;
    std::uint8_t skip_cyclic_command_verification;
    std::uint8_t loaded;
    TARN_ASYNC_REQUEST* load_request; // the load's own part, while it runs
    TARN_DC_CYCLIC_COMMAND distribution;
    TARN_DC_CYCLIC_COMMAND adjust;
    TARN_PI_RANGE* distribution_range;
    TARN_PI_RANGE* adjust_range;
    std::uint8_t distribution_enabled; // WORK: the range as last switched
    std::uint64_t cycle_time;
    std::int64_t system_time_offset; // written on WORK, read on RT (atomic access)
    std::int64_t master_shift_time;  // reference time minus the master's system time
    TARN_DC_STARTUP startup;
};

TARN_DC_CONTEXT* dc_context(void* context);
void dc_raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1 = 0, std::uint32_t p2 = 0,
              std::uint32_t p3 = 0);
TARN_DC_SLAVE* dc_find(TARN_DC_CONTEXT* self, std::uint16_t address);
std::uint32_t dc_mode(const TARN_DC_CONTEXT* self); // status bits 0-1
// The flag setter (SVC_DC_SET_SLAVE_FLAGS) for use inside the module.
TARN_RESULT dc_set_flags(TARN_ENV* env, TARN_DC_CONTEXT* self, std::uint16_t address,
                         std::uint32_t value, std::uint32_t mask);
// The full reset (bits 0-5, 7, 9 of every entry) and the slave-reference reset (2-5, 7, 9).
void dc_reset_flags(TARN_ENV* env, TARN_DC_CONTEXT* self, std::uint32_t mask);
// Makes the slave the reference clock.
void dc_set_reference(TARN_ENV* env, TARN_DC_CONTEXT* self, std::uint16_t address);

// The start-up run and the transition hooks (dc_startup.cpp).
TARN_RESULT dc_on_autorecovery_start(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST** slot);
TARN_RESULT dc_on_autorecovery_abort(TARN_ENV* env, void* context);
TARN_RESULT dc_find_refclock(TARN_ENV* env, void* context, std::uint16_t* address);
TARN_RESULT dc_query_slave_flags(TARN_ENV* env, void* context, std::uint16_t address,
                                 std::uint32_t current, std::uint32_t target, std::uint8_t* flags);
TARN_RESULT dc_slave_state_changed(TARN_ENV* env, void* context, std::uint16_t address,
                                   std::uint8_t previous, std::uint8_t state);
TARN_RESULT dc_before_init_command(TARN_ENV* env, void* context, std::uint16_t address,
                                   std::uint8_t type, std::uint16_t ado, std::uint8_t* data,
                                   std::uint32_t length, TARN_ASYNC_REQUEST** slot);
TARN_RESULT dc_task_recovery_start(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t);
TARN_RESULT dc_task_detect(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT dc_task_times_read(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t);
TARN_RESULT dc_task_compute_offsets(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t);
TARN_RESULT dc_task_offset_written(TARN_RESULT, TARN_ENV* env, void* context,
                                   std::uintptr_t argument);
TARN_RESULT dc_task_drift_send(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t);
TARN_RESULT dc_task_drift_frame_done(TARN_RESULT, TARN_ENV* env, void* context,
                                     std::uintptr_t argument);
TARN_RESULT dc_task_sync0_start_time(TARN_RESULT, TARN_ENV* env, void* context,
                                     std::uintptr_t argument);
// Frees what a run left (the environment goes).
void dc_startup_free(TARN_ENV* env, TARN_DC_CONTEXT* self);

TARN_RESULT dc_module_entry(TARN_ENV* env, void* module_context);
