// Slave module (module 0x27): the register of a master's configured slaves (slave_services.h).
//
// The table is built while an ENI is parsed (slave_eni.cpp: one record per Slave element with a
// PhysAddr), made live on the configuration load (slave_load.cpp: every slave's nine variables
// and its ALError alias placed in two blocks of the module's own, the range variables, one
// process-image range per process-data range, the two area clients), reset at every start of
// cyclic operation, and released on the configuration unload. While the master runs the topology
// and the state machine report positions and states through the set services (slave.cpp), which
// keep the record and the slave's variables in step and switch the slave's ranges on and off.
//
// Records. The table is an array of pointers to records that are allocated one by one, so that a
// record never moves while its configuration is loaded: the range variables' default values and
// the slave handles that other modules' ENI readers take point into them. The array grows by one
// entry for every Slave element; its count is 16 bits wide (at most 65535 slaves).
//
// Threads. The table's shape and the ENI's facts change only in the master environment, while
// an ENI is parsed (under the master lock) and while the table is released. The run-time facts
// (positions, states, online state, hold, hot-plug mark) are written by the work executor's set
// services and read from both sides: they are read and written as atomics. The area clients'
// buffers are touched only on the work executor (the status writer and the control reader),
// except by the bulk reads, which make readers of their own.
#pragma once

#include "core/env/env.h"
#include "runtime/stepjob/stepjob.h"
#include "slaves/slave/slave_services.h"
#include "tarn/tarn_pivars.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct TARN_PI_AREA_CLIENT;
struct TARN_PI_CLIENT;
struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;
struct TARN_TASK_NODE;
struct TARN_SYSTIME_TIMER;

// Bits of the ENI fields a record has seen.
enum TARN_SLAVE_ENI_FIELD : std::uint32_t {
    TARN_SLAVE_FIELD_NAME = 0x1,
    TARN_SLAVE_FIELD_PHYS_ADDR = 0x2,
    TARN_SLAVE_FIELD_AUTO_INC_ADDR = 0x4,
    TARN_SLAVE_FIELD_VENDOR_ID = 0x10,
    TARN_SLAVE_FIELD_PRODUCT_CODE = 0x20,
    TARN_SLAVE_FIELD_REVISION_NO = 0x40,
    TARN_SLAVE_FIELD_SERIAL_NO = 0x80,
    TARN_SLAVE_FIELD_SEND_BIT_START = 0x100,
    TARN_SLAVE_FIELD_SEND_BIT_LENGTH = 0x200,
    TARN_SLAVE_FIELD_RECV_BIT_START = 0x400,
    TARN_SLAVE_FIELD_RECV_BIT_LENGTH = 0x800,
};
// The fields a configured slave must have.
inline constexpr std::uint32_t TARN_SLAVE_FIELDS_REQUIRED = 0xF1;

// The slave's nine variables, in index order.
enum TARN_SLAVE_VARIABLE : std::uint32_t {
    TARN_SLAVE_VAR_POSITION_INDEX,
    TARN_SLAVE_VAR_SLAVE_IDENTITY,
    TARN_SLAVE_VAR_REQUESTED_STATE,
    TARN_SLAVE_VAR_STATE,
    TARN_SLAVE_VAR_ONLINE_STATE,
    TARN_SLAVE_VAR_NEXT_STATE,
    TARN_SLAVE_VAR_DL_STATUS,
    TARN_SLAVE_VAR_ADAPTER_INDEX,
    TARN_SLAVE_VAR_POSITION_ON_ADAPTER,
    TARN_SLAVE_VAR_COUNT
};

struct TARN_SLAVE_VARIABLE_SPEC {
    const char* suffix;
    std::uint8_t direction; // TARN_PI_VARIABLE_INPUT or TARN_PI_VARIABLE_OUTPUT
    std::uint32_t bit_size;
};
extern const TARN_SLAVE_VARIABLE_SPEC kSlaveVariables[TARN_SLAVE_VAR_COUNT];
inline constexpr char kSlaveAlErrorSuffix[] = ".InfoData.ALError";
// The name under which the module's status writer owns the slaves' input variables.
inline constexpr char kSlaveClientName[] = "Slave module";
// A bit offset not placed yet.
inline constexpr std::uint32_t TARN_SLAVE_NOT_PLACED = 0xFFFFFFFFu;
// A block offset of none.
inline constexpr std::uint32_t TARN_SLAVE_NO_BLOCK = 0xFFFFFFFFu;
// A position not found.
inline constexpr std::int16_t TARN_SLAVE_NO_POSITION = -1;

// One direction's process-data ranges of a slave, as the ENI gives them, and their
// process-image ranges.
struct TARN_SLAVE_RANGES {
    TARN_SLAVE_PI_RANGE* entries;
    std::uint16_t count;
    std::uint8_t element_open; // a Send or Recv element has begun and has no entry yet
    TARN_PI_RANGE** handles;
    std::uint16_t handle_count;
};

struct TARN_SLAVE_RECORD {
    char* name;                // never empty once the record is complete
    std::uint32_t name_length; // characters, without the terminator
    char* product_revision;    // or null
    std::uint32_t revision_length;
    TARN_SLAVE_IDENTITY identity;
    std::uint32_t fields; // TARN_SLAVE_ENI_FIELD bits
    std::uint8_t physics[4];
    std::uint16_t fixed_address; // 0xFFFF until PhysAddr is read
    TARN_PI_VARIABLE_INFO_EX variables[TARN_SLAVE_VAR_COUNT];
    TARN_SLAVE_RANGES outputs; // ProcessData/Send
    TARN_SLAVE_RANGES inputs;  // ProcessData/Recv
    // Run-time facts: atomics (slave_load/store).
    std::uint8_t hotplug;
    std::int16_t global_position;
    std::int16_t position_on_adapter;
    std::int16_t adapter_index;
    std::uint32_t current_state;
    std::uint32_t next_state;
    std::uint32_t requested_state;
    std::uint32_t online_state;
    std::uint8_t hold;
};

// The start-up delay's timer, on the work executor.
enum class TarnSlaveTimer : std::uint8_t { kNone, kRunning, kStopping };

struct TARN_SLAVE_ADDRESS_INDEX {
    std::uint16_t count; // the table's count when it was made
    std::uint16_t entries[1]; // count of them
};

struct TARN_SLAVE_CONTEXT {
    TARN_ENV* master;
    TARN_ENV* work_env; // the master's work executor environment, once made
    // The table.
    TARN_SLAVE_RECORD** records;
    std::uint32_t capacity;
    std::uint16_t count; // also read as an atomic from the work executor
    // The record indexes ordered by fixed address (equal addresses by index), made when the
    // configuration is loaded and dropped with the table; read through slave_load, null before.
    TARN_SLAVE_ADDRESS_INDEX* by_address;
    // The configuration load.
    TARN_SYNC_QUEUE* queue;
    TARN_STEP_JOB load_job;
    std::uint32_t input_bits;
    std::uint32_t output_bits;
    std::uint32_t input_block; // byte offsets, TARN_SLAVE_NO_BLOCK for none
    std::uint32_t output_block;
    std::uint32_t input_block_bytes;
    std::uint32_t output_block_bytes;
    std::uint32_t next_input_bit;
    std::uint32_t next_output_bit;
    // The status writer (inputs: the eight input variables of every slave) and the control
    // reader (outputs: every ".Control.RequestedState"): process-image clients of the delivery
    // module, mapped and never attached, each with the area client of its area and a buffer of
    // that client's size. The variables go through the area client at once, not by deliveries:
    // the topology and the state machine write a state and act on it in one step, and read the
    // requested state when they decide.
    TARN_PI_CLIENT* status_writer;
    TARN_PI_AREA_CLIENT* status_client;
    std::uint8_t* status_buffer;
    std::uint32_t status_size;
    TARN_PI_CLIENT* control_reader;
    TARN_PI_AREA_CLIENT* control_client;
    std::uint8_t* control_buffer;
    std::uint32_t control_size;
    // W: the master took the running segment over; slaves without a current state take the
    // state the bus reports (SVC_SLAVE_TAKE_OVER_STATES).
    std::uint8_t take_over_states;
    // The release.
    TARN_STEP_JOB release_job;
    TARN_SYNC_QUEUE* release_queue;
    TARN_ASYNC_REQUEST* release_request; // the chain's own request, completed at the end
    // The owner look-up's name buffer.
    char* owner_name;
    std::uint32_t owner_name_size;
    // The start-up delay and the AL-status lock.
    std::uint32_t startup_delay_ms;      // "transition.StartupDelayMs"
    std::uint8_t disable_al_status_lock; // "transition.disableAlStatusLock"
    std::uint64_t startup_delay_ns;
    TARN_TASK_NODE* timer_node;
    TARN_SYSTIME_TIMER* timer;
    TarnSlaveTimer timer_state;
    std::uint8_t restart_pending;
    std::uint8_t delay_running; // atomic: written and read on the work executor, shown to tests
    std::uint8_t shutting_down;
    TARN_STEP_JOB shutdown_job;
    TARN_SYNC_QUEUE* shutdown_queue;
    TARN_ASYNC_REQUEST* shutdown_request;
    TARN_ASYNC_REQUEST* timer_stopped; // completed by the work executor once the timer is gone
};

// Atomic reads and writes of a record's run-time facts and the context's shared words.
template <typename T> T slave_load(const T& field)
{
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
template <typename T> void slave_store(T& field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

// The module's event codes (event source 7).
inline constexpr std::uint32_t TARN_EVENT_SLAVE_ALLOCATION_FAILED = 0x10070007u;
inline constexpr std::uint32_t TARN_EVENT_SLAVE_CLIENT_FAILED = 0x10070008u;
inline constexpr std::uint32_t TARN_EVENT_SLAVE_BLOCK_FAILED = 0x10070009u;
inline constexpr std::uint32_t TARN_EVENT_SLAVE_MISSING_FIELD = 0x1007000Au;
inline constexpr std::uint32_t TARN_EVENT_SLAVE_NAME_TOO_LONG = 0x1007000Bu;
inline constexpr std::uint32_t TARN_EVENT_SLAVE_MAPPING_FAILED = 0x1007000Cu;
inline constexpr std::uint32_t TARN_EVENT_SLAVE_RANGE_VARIABLES_FAILED = 0x1007000Du;
inline constexpr std::uint32_t TARN_EVENT_SLAVE_NO_SLAVES = 0x20070006u;
inline constexpr std::uint32_t TARN_EVENT_SLAVE_STATE_CHANGED = 0x40070001u;
inline constexpr std::uint32_t TARN_EVENT_SLAVE_ONLINE_CHANGED = 0x40070002u;
inline constexpr std::uint32_t TARN_EVENT_SLAVE_INIT_COMMAND = 0x40070003u;
inline constexpr std::uint32_t TARN_EVENT_SLAVE_MAILBOX_INIT_COMMAND = 0x40070004u;
inline constexpr std::uint32_t TARN_EVENT_SLAVE_POSITION_CHANGED = 0x40070005u;
// The process-image variables module's event: a variable name would reach 256 characters.
inline constexpr std::uint32_t TARN_EVENT_SLAVE_VARIABLE_NAME_LONG = 0x101D0003u;

// The module entry of the module list.
TARN_RESULT slave_module_entry(TARN_ENV* env, void* module_context);

// ---------------------------------------------------------------------------------------------
// Shared by the module's files

TARN_SLAVE_CONTEXT* slave_context(void* context);
// The number of records as the work executor may read it.
std::uint16_t slave_count(const TARN_SLAVE_CONTEXT* self);
// The record at the index, null past the count.
TARN_SLAVE_RECORD* slave_at(const TARN_SLAVE_CONTEXT* self, std::uint32_t index);
// The first record with the fixed address, null when none; its index in *index when given.
TARN_SLAVE_RECORD* slave_find(const TARN_SLAVE_CONTEXT* self, std::uint16_t fixed_address,
                              std::uint16_t* index = nullptr);
// A variable's full name (the slave's name and the suffix) in a buffer of 256 bytes; false when
// it would reach 256 characters.
inline constexpr std::size_t TARN_SLAVE_NAME_BUFFER = 256;
bool slave_variable_name(const TARN_SLAVE_RECORD* record, const char* suffix, char* buffer);
// Writes a slave's variable through the status writer (work executor); the value's bytes lowest
// first. 0x8015 without writer.
TARN_RESULT slave_write_variable(TARN_ENV* env, TARN_SLAVE_CONTEXT* self,
                                 const TARN_SLAVE_RECORD* record, TARN_SLAVE_VARIABLE variable,
                                 const void* value);
// The 16 bytes of ".InfoData.SlaveIdentity": the four words lowest byte first.
void slave_identity_bytes(const TARN_SLAVE_IDENTITY& identity, std::uint8_t* bytes);
// Frees every record and the table (master environment).
void slave_free_table(TARN_ENV* env, TARN_SLAVE_CONTEXT* self);
// Makes the index of the records by fixed address once the table is whole (master environment);
// without memory the look-ups walk the table.
void slave_index_table(TARN_ENV* env, TARN_SLAVE_CONTEXT* self);

// The handlers of the other files, for the table in slave.cpp.
TARN_RESULT slave_on_element_start(TARN_ENV* env, void* context);
TARN_RESULT slave_on_element_text(TARN_ENV* env, void* context);
TARN_RESULT slave_on_element_end(TARN_ENV* env, void* context);
TARN_RESULT slave_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                 TARN_ASYNC_REQUEST** request);
TARN_RESULT slave_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST** request);
TARN_RESULT slave_job_continue(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT slave_job_release(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);
TARN_RESULT slave_job_resolve_positions(TARN_RESULT previous, TARN_ENV* env, void* context,
                                        std::uintptr_t argument);
TARN_RESULT slave_get_active_positions(TARN_ENV* env, void* context, std::uint16_t count,
                                       const std::uint16_t* indexes, std::uint16_t* positions);
TARN_RESULT slave_get_online_states(TARN_ENV* env, void* context, std::uint16_t count,
                                    const std::uint16_t* positions, std::uint8_t* states);
TARN_RESULT slave_read_requested_state(TARN_ENV* env, TARN_SLAVE_CONTEXT* self,
                                       const TARN_SLAVE_RECORD* record, std::uint8_t* value);
