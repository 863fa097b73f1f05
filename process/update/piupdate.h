// The process-image update module (module 0x16): the cyclic model of the ENI and its frame images
// in the process image (piupdate_services.h tells what the services give).
//
// The model is one list of cyclic tasks per master (the module's state), each with its list of
// frames, each frame with its list of commands, read from the XML events of the configuration
// load (piupdate_eni.cpp). When the ENI's Config element ends, the model is checked and laid out
// (piupdate_layout.cpp): the base cycle time, the frame sizes, the choice between the
// complete-frame and the generated layout, the split of SeparateIOUpdate, the order by Priority
// and the offset of every header, data and working counter in both areas. The configuration load
// (piupdate_load.cpp) makes the layout real: the generated region's blocks, the "Task." and
// "CyclicTasks.MinMaxCnt.All" variables, the area clients through which frames and fields are
// copied, the no-operation templates of every datagram and the frame-image variables. The release
// takes all of it down again before the next configuration is read.
//
// Threads. The records are made and changed only while a configuration is read, loaded or
// released, in the master environment, while no cyclic operation runs; afterwards the master's
// environments read them (the read services, the RT executor's cycle) without a lock. The fields
// of the cycle (enabled flags, counters, update numbers) belong to the RT executor.
#pragma once

#include "core/env/env.h"
#include "process/update/piupdate_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/stepjob/stepjob.h"

#include <cstdint>

struct TARN_PI_AREA_CLIENT;
struct TARN_TASK_NODE;
struct TARN_PI_TRIGGER;
struct TARN_WATCHDOG;
struct TARN_COMMAND;
struct TARN_COMMAND_LIST;
struct TARN_CYCLIC;
struct TARN_CYCLIC_FRAME;
struct TARN_CYCLIC_COMMAND;
struct TARN_CYCLIC_UPDATE;
struct TARN_FRAME_BUFFER;
struct TARN_ELEMENT_POOL;
struct PiupdateState;

// The two areas, as the records index them.
enum PiupdateArea : std::uint32_t { kPiupdateInputs = 0, kPiupdateOutputs = 1 };

// Where one command lies in one area: its datagram header, its data and its working counter (byte
// offsets in the area).
struct TARN_CYCLIC_PLACE {
    std::uint8_t given;   // the ENI gave InputOffs (OutputOffs)
    std::uint32_t offs;   // the ENI's value
    std::uint32_t header; // laid out
    std::uint32_t data;
    std::uint32_t wkc;
};

// One Cyclic/Frame/Cmd element.
struct TARN_CYCLIC_COMMAND {
    TARN_CYCLIC_FRAME* frame;
    std::uint32_t number; // position within the frame, from 0
    std::uint8_t enabled; // RT: the datagram travels with its code
    std::uint8_t states;  // TARN_CYCLIC_STATE_BITS
    std::uint8_t cmd;     // TARN_COMMAND_TYPE
    std::uint32_t address;
    std::uint32_t data_length;
    std::uint8_t length_given; // DataLength or Data was read
    // No process-image range covers it: a command of the configuration itself (the ENI's read of
    // every slave's AL status, say), which travels from the cyclic start on with its Cnt as the
    // one working counter accepted.
    std::uint8_t configuration;
    std::uint16_t cnt;
    std::uint16_t wkc_min; // accepted working counters, and their previous values (RT)
    std::uint16_t wkc_max;
    std::uint16_t previous_min;
    std::uint16_t previous_max;
    std::uint16_t claims;
    // RT: the least counter the claims promise while some of their slaves are between two
    // states: a claim of one state counts with its minimum, a claim of a range whose slave is
    // on its way (a mask of several states) with nothing, as that slave answers before or after
    // the state it goes to. A counter below the accepted minimum but not below this one is a
    // transition under way, not an error of the bus.
    std::uint16_t settling_min;
    std::uint8_t has_data; // the element had Data or InputDefaultData
    std::uint8_t error;    // RT: in the error state
    // RT: the accepted minimum when it entered the error state: a counter below it does not end
    // that state, though claims given up since (slaves gone) may accept it.
    std::uint16_t error_floor;
    char* comment;
    TARN_COMMAND* scheduler_command;
    std::uint32_t error_count;
    std::uint32_t max_errors;
    TARN_CYCLIC_PLACE place[2]; // inputs, outputs
    std::uint32_t wkc_position; // of its working counter, bytes from the frame's start
    // Area clients: the 10-byte output datagram header and the output working counter as one
    // 12-byte buffer (writer, reader), the input data (a passive writer of priority 71 through
    // which default data stand in the inputs; none for a pure write command, which brings no
    // inputs back), and its slot of "CyclicTasks.MinMaxCnt.All".
    TARN_PI_AREA_CLIENT* header_writer;
    TARN_PI_AREA_CLIENT* header_reader;
    TARN_PI_AREA_CLIENT* input_data;
    TARN_PI_AREA_CLIENT* range_writer;
    std::uint32_t range_bit_offset;
    TARN_CYCLIC_COMMAND* next;
    TARN_WATCHDOG* watchdog;
    std::uint16_t* owners; // OwnerPhysAddr
    std::uint32_t owner_count;
    std::uint32_t eni_number; // position within its ENI frame (before a split)
};

// One Cyclic/Frame element.
struct TARN_CYCLIC_FRAME {
    TARN_CYCLIC* cyclic;
    std::uint32_t number; // position within the task, from 0
    std::uint32_t enabled_count;
    TARN_CYCLIC_COMMAND* commands;
    TARN_CYCLIC_COMMAND* last_command;
    std::uint32_t command_count;
    char* comment;
    std::uint32_t kind; // TARN_CYCLIC_FRAME_KIND
    TARN_COMMAND_LIST* list;
    std::uint32_t size; // on the wire, the 16-byte frame header included
    std::uint32_t cycle_time_factor;
    std::uint32_t cycle_time_shift_factor;
    std::uint32_t header[2]; // byte offsets of the 16-byte frame header in inputs, outputs
    // Area clients: the output frame header (writer, reader) and the whole frame: received into
    // the inputs, sent from the outputs, and a passive outputs writer of priority 71 for defaults.
    TARN_PI_AREA_CLIENT* header_writer;
    TARN_PI_AREA_CLIENT* header_reader;
    TARN_PI_AREA_CLIENT* frame_input;
    TARN_PI_AREA_CLIENT* frame_output;
    TARN_PI_AREA_CLIENT* frame_watchdog;
    TARN_CYCLIC_FRAME* partner; // the frame it was split from or into
    TARN_CYCLIC_FRAME* next;
    TARN_WATCHDOG* watchdog;
    // RT: the copies of one sending that came back before the frame passed its whole route (a
    // ring brings it back on each adapter), merged datagram by datagram; made with the lists.
    std::uint8_t* merged;
    std::uint32_t arrivals; // copies merged since the frame was sent
};

// One Cyclic element.
struct TARN_CYCLIC {
    PiupdateState* owner;
    TARN_TASK_NODE* task;        // persistent RT node of SVC_PIUPDATE_JOB_CYCLE_TASK
    TARN_PI_TRIGGER* trigger;    // of its "Task.n.Control" bit while cyclic operation runs
    std::uint32_t number;        // position among the ENI's Cyclic elements, from 0
    std::uint64_t cycle_time;    // CycleTime, ns
    std::uint32_t factor;        // RT: of the scheduler
    std::uint32_t counter;       // RT
    std::uint32_t update_number; // RT
    std::uint32_t done_number;   // RT
    std::uint8_t due;            // RT
    std::uint64_t shift_time;    // CycleShiftTime, ns
    std::uint32_t priority;
    char* task_id;
    char* comment;
    std::uint8_t writes; // has a pure write command (APWR, FPWR, BWR, LWR)
    TARN_CYCLIC_FRAME* frames;
    TARN_CYCLIC_FRAME* last_frame;
    std::uint32_t frame_count;
    std::uint64_t effective_cycle_time; // ns: GET_CYCLE_TIME
    std::uint64_t remaining_time;       // RT
    TARN_CYCLIC_UPDATE* running;        // RT: its latest update in use, or null
    TARN_CYCLIC* next;
    std::uint32_t control_bit_offset; // of "Task.n.Control" in the outputs
};

// The configuration load's own data.
struct PiupdateLoad {
    TARN_STEP_JOB job;
    TARN_ASYNC_REQUEST* sub;     // slot of the operation a step started
    TARN_PI_VARIABLE_SPEC* spec; // the "Task." variables' item list, while they are made
    std::uint32_t spec_words;
    std::uint64_t* times;         // their values
    std::uint32_t task_count;     // the value of "Task.Count"
    std::uint32_t scratch_offset; // where the offsets nobody keeps are written
    std::uint8_t no_watchdogs;    // the library has no watchdogs for the commands
    TARN_ASYNC_REQUEST* defaults; // of the job that puts the defaults into the image
};

// One running update of one cyclic task (RT; from the cycle's pool).
struct TARN_CYCLIC_UPDATE {
    TARN_CYCLIC* cyclic;
    std::uint32_t outstanding;   // frames in flight
    std::uint32_t number;        // the step number at which it started
    std::uint8_t outputs_wanted; // an output half was asked for while this one ran
    TARN_RESULT result;          // of the first failure
    std::uint32_t kind;          // TARN_CYCLIC_FRAME_KIND
    std::uint8_t inputs_only;
};

// One cyclic frame in flight (RT; from the cycle's pool).
struct TARN_CYCLIC_FRAME_TRANSFER {
    PiupdateState* state;
    TARN_CYCLIC_FRAME* frame;
    TARN_ASYNC_REQUEST* transfer;
    TARN_CYCLIC_UPDATE* update;
};

// A module's claim on a run of image bits: the cyclic commands whose data it covers are switched
// on while its state mask meets their states (piupdate_ranges.cpp).
inline constexpr std::uint32_t TARN_PI_RANGE_MAX_COMMANDS = 16;
struct TARN_PI_RANGE {
    std::uint32_t bit_offset;
    std::uint32_t bit_size;
    std::uint32_t flags;                                          // 4 inputs, 8 outputs
    TARN_CYCLIC_COMMAND* covered[TARN_PI_RANGE_MAX_COMMANDS + 1]; // null-terminated
    std::uint8_t state_mask;                                      // RT
    std::uint8_t requested;                                       // WORK
    std::uint8_t pending;                                         // WORK, 0xFF for none
    std::uint8_t in_progress;                                     // WORK
    std::uint8_t destroyed; // destroyed while a change was under way
    TARN_PI_RANGE* next;    // of the ranges in use
};

// The cycle's counters and pools (RT unless said).
struct PiupdateCycle {
    TARN_ELEMENT_POOL* updates; // made by the load, freed by the release (master)
    TARN_ELEMENT_POOL* frames;
    std::uint32_t updates_in_use;
    std::uint64_t step_time;
    std::uint32_t step_number;
    std::uint32_t finished_step;
    std::uint32_t missed;      // countdown of missed separate input steps
    std::uint32_t timed_step;  // the step whose step time was computed last
    std::uint8_t step_timed;   // timed_step is valid
    std::uint8_t free_running; // master status bit 0x40000000 at the load (master)
    std::uint8_t eni_cycle;    // cyclic operation runs on the ENI's cycle time
    std::uint32_t commands_in_error;
    // Set by the cyclic start (master), taken by the first scheduling step (RT): the commands
    // that no range covers are to travel (atomic_ref).
    std::uint8_t configuration_pending;
};

// The module's record per master (its handlers' context in the master and every executor
// environment).
struct PiupdateState {
    TARN_ENV* env; // the master environment
    std::uint64_t master_cycle_time;
    TARN_CYCLIC* cyclics; // in Priority order once the Config element has ended
    TARN_CYCLIC* last_cyclic;
    std::uint32_t cyclic_count; // also the next number while the ENI is read
    std::uint8_t separate_io;
    std::uint8_t separate_io_default; // "scheduler.autoseparateio"
    std::uint8_t generated;           // the generated layout
    std::uint8_t checked;             // the Config element ended and the model passed its check
    std::uint8_t loaded;              // the load made the frame images
    std::uint32_t region_size[2];     // of the generated region, inputs and outputs
    std::uint32_t region_offset[2];   // where it was reserved; 0 when it was not
    std::uint32_t minmax_bit_offset;  // of "CyclicTasks.MinMaxCnt.All"
    std::uint64_t base_cycle_time;
    std::uint32_t command_total;
    PiupdateLoad load;
    TARN_STEP_JOB release_job;
    PiupdateCycle cycle;
    TARN_PI_RANGE* ranges; // in use (master)
    // Ranges destroyed while a change was under way, handed back by the change's last job on
    // WORK (an atomic push) and freed by the master, which owns their heap.
    TARN_PI_RANGE* dead_ranges;
    std::uint8_t ranges_refused;      // RT: from a release until the next templates
    std::uint8_t ranges_stopped;      // WORK side of the same
    TARN_ASYNC_REQUEST* step_request; // of the cyclic stop's part on RT while it runs
};

// Records by number: a task by its ENI number, a frame and a command by their positions. Null
// when there is none.
TARN_CYCLIC* piupdate_find_cyclic(const PiupdateState* state, std::uint32_t number);
TARN_CYCLIC_FRAME* piupdate_find_frame(const PiupdateState* state, std::uint32_t cyclic,
                                       std::uint32_t frame);
TARN_CYCLIC_COMMAND* piupdate_find_command(const PiupdateState* state, std::uint32_t cyclic,
                                           std::uint32_t frame, std::uint32_t command);

// Whether a command code only writes (APWR, FPWR, BWR, LWR).
constexpr bool piupdate_pure_write(std::uint8_t cmd)
{
    return cmd == 2 || cmd == 5 || cmd == 8 || cmd == 11;
}

// Copies a text of the model out as the text services do: with its terminator into a buffer of
// size bytes, *length = its length + 1 (0 for none); 0x8027 when the buffer is null or too small.
TARN_RESULT piupdate_copy_text(const char* text, char* buffer, std::uint32_t size,
                               std::uint32_t* length);

// The XML readers (piupdate_eni.cpp); the end of the Config element checks and lays out.
TARN_RESULT piupdate_on_element_start(TARN_ENV* env, void* context);
TARN_RESULT piupdate_on_element_text(TARN_ENV* env, void* context);
TARN_RESULT piupdate_on_element_end(TARN_ENV* env, void* context);

// The check and layout at the end of the Config element (piupdate_layout.cpp): 0, or the error
// that fails the configuration after its event.
TARN_RESULT piupdate_check(TARN_ENV* env, PiupdateState* state);
// The base cycle time of a list of tasks, whatever their order.
std::uint64_t piupdate_base_cycle_time(const TARN_CYCLIC* cyclics);

// Frees every record of the model (texts, owner lists and, with free_nodes, the tasks' nodes) and
// empties the state; the area clients and blocks must be gone already (piupdate_release).
void piupdate_free_model(TARN_ENV* env, PiupdateState* state, bool free_nodes);

// The load and the release of the frame images (piupdate_load.cpp).
TARN_RESULT piupdate_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** request);
TARN_RESULT piupdate_load_continue(TARN_RESULT previous, TARN_ENV* env, void* context,
                                   std::uintptr_t argument);
// The release: the watchdogs detached, then the lists, pools, clients, blocks and the model.
TARN_RESULT piupdate_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                      TARN_ASYNC_REQUEST** request);
TARN_RESULT piupdate_release_continue(TARN_RESULT previous, TARN_ENV* env, void* context,
                                      std::uintptr_t argument);
// Destroys the area clients, frees the generated region and the load's data.
void piupdate_release(TARN_ENV* env, PiupdateState* state);

// The services on the frame images (piupdate_load.cpp).
TARN_RESULT piupdate_refresh_command(TARN_ENV* env, void* context, std::uint32_t cyclic,
                                     std::uint32_t frame, std::uint32_t command,
                                     std::uint32_t address);
TARN_RESULT piupdate_refresh_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT piupdate_free_record_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                                     std::uintptr_t argument);
TARN_RESULT piupdate_set_command_wkc(TARN_ENV* env, void* context, std::uint32_t cyclic,
                                     std::uint32_t frame, std::uint32_t command,
                                     std::uint16_t counter);
TARN_RESULT piupdate_set_command_prepare(TARN_ENV* env, void* context, std::uint32_t cyclic,
                                         std::uint32_t frame, std::uint32_t command,
                                         TARN_COMMAND_CALLBACK callback, void* callback_context);
TARN_RESULT piupdate_write_frame_image(TARN_ENV* env, void* context, std::uint32_t cyclic,
                                       std::uint32_t frame, std::uint8_t* bytes);
TARN_RESULT piupdate_write_frame_outputs(TARN_ENV* env, void* context, std::uint32_t cyclic,
                                         std::uint32_t frame, const std::uint8_t* bytes);

// The cycle (piupdate_cycle.cpp): the pacing entries, the jobs of an update, the start and stop
// of cyclic operation, the idle query; the pools and the scheduler's lists that a load makes.
inline constexpr std::uint32_t TARN_PIUPDATE_UPDATES = 256;
inline constexpr std::uint32_t TARN_PIUPDATE_FRAMES_IN_FLIGHT = 128;
TARN_RESULT piupdate_force_due_cyclics(TARN_ENV* env, void* context, std::uint64_t* time);
TARN_RESULT piupdate_run_due_cyclics(TARN_ENV* env, void* context, std::uint8_t force,
                                     std::uint64_t* time);
TARN_RESULT piupdate_cyclic_ready(TARN_ENV* env, void* context, std::uint32_t cyclic,
                                  std::uint64_t* time);
TARN_RESULT piupdate_start_inputs_update(TARN_ENV* env, void* context, std::uint64_t* time);
TARN_RESULT piupdate_start_outputs_update(TARN_ENV* env, void* context, std::uint64_t* time);
TARN_RESULT piupdate_update_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT piupdate_frame_done_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                                    std::uintptr_t argument);
TARN_RESULT piupdate_cycle_due_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                                   std::uintptr_t argument);
TARN_RESULT piupdate_cycle_task_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                                    std::uintptr_t argument);
TARN_RESULT piupdate_defaults_status_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                                         std::uintptr_t argument);
TARN_RESULT piupdate_apply_defaults_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                                        std::uintptr_t argument);
TARN_RESULT piupdate_idle_check_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                                    std::uintptr_t argument);
TARN_RESULT piupdate_is_idle(TARN_ENV* env, void* context, std::uint8_t* idle);
TARN_RESULT piupdate_on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                     TARN_ASYNC_REQUEST** request);
TARN_RESULT piupdate_on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** request);
TARN_RESULT piupdate_stop_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);
TARN_RESULT piupdate_stop_on_rt_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                                    std::uintptr_t argument);
TARN_RESULT piupdate_cycle_pools(TARN_ENV* env, PiupdateState* state);
void piupdate_free_cycle_pools(TARN_ENV* env, PiupdateState* state);
TARN_RESULT piupdate_make_lists(TARN_ENV* env, PiupdateState* state);
void piupdate_free_lists(TARN_ENV* env, PiupdateState* state);
// Puts a command with a watchdog into its error state (its defaults stand in the image).
void piupdate_command_enter_error(TARN_ENV* env, PiupdateState* state, TARN_CYCLIC_COMMAND* k);

// The ranges (piupdate_ranges.cpp).
// Master, at the cyclic start: marks the commands that no range covers (their ranges stand by
// then); the first scheduling step on RT lets them travel as the ENI gives them.
void piupdate_mark_configuration_commands(PiupdateState* state);
// RT, at the first scheduling step after the cyclic start: the commands marked travel as the ENI
// gives them.
void piupdate_enable_configuration_commands(TARN_ENV* env, PiupdateState* state);
TARN_RESULT piupdate_set_command_enabled(TARN_ENV* env, PiupdateState* state,
                                         TARN_CYCLIC_COMMAND* k, bool on);
TARN_RESULT piupdate_range_create(TARN_ENV* env, void* context, std::uint32_t bit_offset,
                                  std::uint32_t bit_size, std::uint32_t flags,
                                  TARN_PI_RANGE** range);
TARN_RESULT piupdate_range_destroy(TARN_ENV* env, void* context, TARN_PI_RANGE* range);
TARN_RESULT piupdate_range_enable(TARN_ENV* env, void* context, TARN_PI_RANGE* range,
                                  std::uint8_t mask);
TARN_RESULT piupdate_range_disable(TARN_ENV* env, void* context, TARN_PI_RANGE* range);
TARN_RESULT piupdate_range_apply_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                                     std::uintptr_t argument);
TARN_RESULT piupdate_range_next_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                                    std::uintptr_t argument);
TARN_RESULT piupdate_set_range_access(TARN_ENV* env, void* context, TARN_PI_RANGE* range,
                                      std::uint8_t mask);
TARN_RESULT piupdate_refresh_command_states(TARN_ENV* env, void* context);
TARN_RESULT piupdate_command_enable(TARN_ENV* env, void* context, std::uint32_t cyclic,
                                    std::uint32_t frame, std::uint32_t command);
TARN_RESULT piupdate_command_disable(TARN_ENV* env, void* context, std::uint32_t cyclic,
                                     std::uint32_t frame, std::uint32_t command);
void piupdate_release_ranges(TARN_ENV* env, PiupdateState* state);
void piupdate_resume_ranges(PiupdateState* state);

// Events of the module.
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_COMMAND_CLIENTS = 0x10160010;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_FRAME_CLIENTS = 0x1016000F;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_FRAME_SIZE = 0x10160011;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_NO_FRAMES = 0x10160013;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_NO_COMMANDS = 0x10160014;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_NO_OFFSET = 0x10160016;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_BAD_OFFSET = 0x10160017;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_HEADER_CLIENTS = 0x10160018;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_TEMPLATE = 0x1016001A;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_SPLIT = 0x10160023;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_ALLOCATION = 0x10160004;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_CONTROL_VARIABLE = 0x10160009;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_TASK_COUNT = 0x1016001D;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_TASK_CYCLE = 0x1016001E;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_TASK_SHIFT = 0x1016001F;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_SCHEDULER_OBJECTS = 0x10160006;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_WATCHDOG = 0x10160008;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_NO_WATCHDOGS = 0x2016000A;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_COMMAND_ENABLED = 0x4016000B;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_COMMAND_DISABLED = 0x4016000C;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_UPDATE_ALLOCATION = 0x1016000D;
// The events of a cycle carry the task's number in bits 8 to 15.
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_SEND_FAILED = 0x1016000E;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_RECEIVE_FAILED = 0x10160012;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_WRONG_WKC = 0x10160015;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_START_UPDATE = 0x48160002;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_START_SEND = 0x48160022;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_DONE = 0x48160003;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_DONE_ERROR = 0x10160003;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_INPUTS_DONE = 0x48160024;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_OUTPUTS_MISSED = 0x18160025;
// Events of the master module that the cycle raises (their texts are the master's).
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_MASTER_FRAME_ERROR = 0x10030009;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_COMMAND_IN_ERROR = 0x40030005;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_COMMAND_RECOVERED = 0x40030006;
inline constexpr std::uint32_t TARN_EVT_PIUPDATE_DEFAULTS_STATUS = 0x40030007;

// The module entry of the module list.
TARN_RESULT piupdate_module_entry(TARN_ENV* env, void* module_context);
