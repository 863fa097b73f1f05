// Services of the process-image update (module 0x16): the master's cyclic model, read from the
// ENI's Cyclic section (its cyclic tasks, each with its frames and each frame with its EtherCAT
// commands), laid out as frame images in the process image, and the cycle that the master asks
// of it.
//
// Numbering. A cyclic task is named by its number: its position among the Cyclic elements of the
// ENI, from 0. The model keeps the tasks in the order of their Priority (ascending, equal
// priorities in ENI order), which is the order in which they are laid out and updated, but that
// order renumbers nothing: every service, event and variable ("Task.n. ...") names a task by its
// ENI number. A frame is named by its position within its task and a command by its position
// within its frame, both from 0 (after a split of SeparateIOUpdate, the positions of the split
// frames).
//
// Frame images. Every frame lives in both areas of the process image as the frame that goes on
// the wire: the 16-byte frame header (14-byte Ethernet header and 2-byte EtherCAT header), then
// for every command its 10-byte datagram header, its data and its 2-byte working counter. The
// outputs area holds the frame that is sent, the inputs area the frame that came back. The ENI's
// InputOffs and OutputOffs of a command are byte offsets in the inputs and outputs areas of the
// command's datagram header, counted as the ENI writer counts them, from the first byte of the
// area: a frame whose image starts at byte b has its first datagram header at b + 16, that
// datagram's data at b + 26 and its working counter right after the data. When the ENI's offsets
// cannot hold complete frames (a first command below byte 16, or an offset inside another
// datagram), the configuration uses the generated layout instead: headers and working counters
// go to a region at byte 0x10000 of each area, and the data of a command that has an offset stays
// at that offset (there the offset is the data's own), the rest follows its header in the region.
//
// Who calls what: the read services below are served in the master environment (some also on RT
// or WORK, as said) from the moment the configuration has been read, and answer from records that
// change only while a configuration is read, loaded or released; none of them blocks. The cycle
// services are served on the RT executor, called by the master's cycle handlers; none of them
// blocks.
#pragma once

#include "core/env/env.h"
#include "transport/commands/commands_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_PIUPDATE = 0x16;

struct TARN_PI_AREA_CLIENT;

// The EtherCAT states in which a cyclic command travels (the ENI's State elements).
enum TARN_CYCLIC_STATE_BITS : std::uint8_t {
    TARN_CYCLIC_STATE_INIT = 1,
    TARN_CYCLIC_STATE_PREOP = 2,
    TARN_CYCLIC_STATE_SAFEOP = 4,
    TARN_CYCLIC_STATE_OP = 8,
};

// A frame's kind: both directions, or only one after a split of SeparateIOUpdate.
enum TARN_CYCLIC_FRAME_KIND : std::uint32_t {
    TARN_CYCLIC_FRAME_BOTH = 0,
    TARN_CYCLIC_FRAME_INPUTS = 1,
    TARN_CYCLIC_FRAME_OUTPUTS = 2,
};

// The data types of the frame-image variables ("Task.n.Input.Frame.f.Head" and the like) and of
// "CyclicTasks.MinMaxCnt.All"; no ENI type has these codes.
inline constexpr std::uint32_t TARN_DATA_TYPE_FRAME_IMAGE = 36;
inline constexpr std::uint32_t TARN_DATA_TYPE_WKC_LIMITS = 37;

// Where the generated layout places headers and working counters, in both areas.
inline constexpr std::uint32_t TARN_PIUPDATE_REGION_OFFSET = 0x10000;
// The "cycle time" of every task after a load, until cyclic operation starts.
inline constexpr std::uint64_t TARN_PIUPDATE_LOADED_CYCLE_TIME = 100000000;

// ---------------------------------------------------------------------------------------------
// The model (master environment unless said). "Not found" (a task number, frame or command
// position that does not exist) is 0x8002; a null out pointer 0x8015.

// (out count): the number of cyclic tasks.
inline constexpr Service<0x160004, std::uint32_t*> SVC_PIUPDATE_GET_CYCLIC_COUNT{};
// (task, buffer or null, size, out length): the TaskId with its terminator; length = its length
// + 1, 0 (and nothing copied) for a task without TaskId; a buffer that is null or too small:
// 0x8027 with the needed length.
inline constexpr Service<0x160005, std::uint32_t, char*, std::uint32_t, std::uint32_t*>
    SVC_PIUPDATE_GET_TASK_ID{};
// (task, out ns): the task's cycle time in force: 100 ms after a load until cyclic operation
// starts, then its CycleTime or, for a CycleTime of 0, the master's cycle time.
inline constexpr Service<0x160006, std::uint32_t, std::uint64_t*> SVC_PIUPDATE_GET_CYCLE_TIME{};
// (task, out ns): its CycleShiftTime.
inline constexpr Service<0x160007, std::uint32_t, std::uint64_t*>
    SVC_PIUPDATE_GET_CYCLE_SHIFT_TIME{};
// (task, buffer or null, size, out length): its Comment, as GET_TASK_ID.
inline constexpr Service<0x160008, std::uint32_t, char*, std::uint32_t, std::uint32_t*>
    SVC_PIUPDATE_GET_CYCLIC_COMMENT{};
// (task, out count): its frames.
inline constexpr Service<0x160009, std::uint32_t, std::uint32_t*> SVC_PIUPDATE_GET_FRAME_COUNT{};
// (TaskId, out task): the number of the first task (in ENI order) whose TaskId equals the text
// byte for byte; none: 0x8204; a null text or out: 0x8002.
inline constexpr Service<0x16000A, const char*, std::uint32_t*> SVC_PIUPDATE_GET_CYCLIC_BY_TASK{};
// (task, frame, buffer or null, size, out length): the frame's Comment, as GET_TASK_ID.
inline constexpr Service<0x16000B, std::uint32_t, std::uint32_t, char*, std::uint32_t,
                         std::uint32_t*>
    SVC_PIUPDATE_GET_FRAME_COMMENT{};
// (task, frame, out count): its commands.
inline constexpr Service<0x16000C, std::uint32_t, std::uint32_t, std::uint32_t*>
    SVC_PIUPDATE_GET_COMMAND_COUNT{};
// (task, frame, command, out code): the command code (TARN_COMMAND_TYPE, 10 = LRD).
inline constexpr Service<0x16000D, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t*>
    SVC_PIUPDATE_GET_COMMAND_TYPE{};
// (task, frame, command, out address): Addr, or Adp in the low and Ado in the high 16 bits.
inline constexpr Service<0x16000E, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t*>
    SVC_PIUPDATE_GET_COMMAND_ADDRESS{};
// (task, frame, command, out bytes): its DataLength.
inline constexpr Service<0x160010, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t*>
    SVC_PIUPDATE_GET_COMMAND_LENGTH{};
// (task, frame, command, out states): its State bits (TARN_CYCLIC_STATE_BITS).
inline constexpr Service<0x160011, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t*>
    SVC_PIUPDATE_GET_COMMAND_ACCESS{};
// (task, frame, command, states): replaces its State bits.
inline constexpr Service<0x160012, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t>
    SVC_PIUPDATE_SET_COMMAND_STATES{};
// (task, frame, command, out count): Cnt, the working counter the ENI expects.
inline constexpr Service<0x160013, std::uint32_t, std::uint32_t, std::uint32_t, std::uint16_t*>
    SVC_PIUPDATE_GET_COMMAND_CNT{};
// (task, frame, command, out byte offset): where its data lies in the inputs, respectively the
// outputs area. Known from the end of the ENI's Config element on (the layout is made there).
inline constexpr Service<0x160015, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t*>
    SVC_PIUPDATE_GET_COMMAND_INPUT_OFFSET{};
inline constexpr Service<0x160016, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t*>
    SVC_PIUPDATE_GET_COMMAND_OUTPUT_OFFSET{};
// (task, frame, command, buffer or null, size, out length): its Comment, as GET_TASK_ID.
inline constexpr Service<0x160017, std::uint32_t, std::uint32_t, std::uint32_t, char*,
                         std::uint32_t, std::uint32_t*>
    SVC_PIUPDATE_GET_COMMAND_COMMENT{};
// RT: (task, frame, command, out code, out address): the command's code and address.
inline constexpr Service<0x160018, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t*,
                         std::uint32_t*>
    SVC_PIUPDATE_GET_COMMAND_HEADER{};
// RT: (bit offset, bit size, out task): the number of the first task (in Priority order) with a
// command whose input data intersects the bits; none: 0x8002.
inline constexpr Service<0x16001C, std::uint32_t, std::uint32_t, std::uint32_t*>
    SVC_PIUPDATE_FIND_CYCLIC_BY_INPUT_RANGE{};
// (task, frame, command, buffer or null, in/out count): with a buffer, the first min(count,
// owners) OwnerPhysAddr station addresses and count = how many were copied (a count of 0:
// 0x8002); without one, count = the number of owners.
inline constexpr Service<0x16001D, std::uint32_t, std::uint32_t, std::uint32_t, std::uint16_t*,
                         std::uint32_t*>
    SVC_PIUPDATE_GET_COMMAND_OWNERS{};
// Master and WORK: (task, out flag): 1 when the task has a pure write command (APWR, FPWR, BWR or
// LWR).
inline constexpr Service<0x160025, std::uint32_t, std::uint8_t*> SVC_PIUPDATE_GET_CYCLIC_STATE{};
// RT: (task, frame, command, out flag): 1 while the command is switched on (its datagram travels
// with its code rather than as a no-operation).
inline constexpr Service<0x160026, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t*>
    SVC_PIUPDATE_GET_COMMAND_ENABLED{};
// (out byte) whether the configuration asks for separate input and output updates: the ENI's
// SeparateIOUpdate, "scheduler.autoseparateio" when the ENI does not say.
inline constexpr Service<0x160031, std::uint8_t*> SVC_PIUPDATE_GET_SEPARATE_IO{};
// (out ns) the base cycle time of the loaded configuration: the greatest common divisor of every
// task's CycleTime and of every CycleShiftTime that is neither 0 nor its task's CycleTime; 0 when
// no task has a cycle time.
inline constexpr Service<0x160036, std::uint64_t*> SVC_PIUPDATE_GET_BASE_CYCLE_TIME{};
// RT: (task, out number): the step number at which the task's current update started.
inline constexpr Service<0x160037, std::uint32_t, std::uint32_t*> SVC_PIUPDATE_GET_UPDATE_NUMBER{};
// RT: (task, frame, out flag): 1 when the frame has a command switched on.
inline constexpr Service<0x160039, std::uint32_t, std::uint32_t, std::uint8_t*>
    SVC_PIUPDATE_GET_FRAME_FLAG{};
// (task, frame, out bytes): the frame's size on the wire, its 16-byte header included.
inline constexpr Service<0x16003A, std::uint32_t, std::uint32_t, std::uint32_t*>
    SVC_PIUPDATE_GET_FRAME_SIZE{};

// ---------------------------------------------------------------------------------------------
// The frame images (once the configuration is loaded)

// RT and master: (task, frame, command, address): puts the address into the command's datagram
// header in the outputs area. On RT at once; elsewhere the change is handed to an RT task and the
// service answers 0 (0x8001 without memory). 0x8002 for no such command.
inline constexpr Service<0x16000F, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>
    SVC_PIUPDATE_REFRESH_COMMAND{};
// RT: (task, frame, command, counter): puts the counter into the command's working counter in the
// outputs area.
inline constexpr Service<0x160019, std::uint32_t, std::uint32_t, std::uint32_t, std::uint16_t>
    SVC_PIUPDATE_SET_COMMAND_WKC{};
// (task, frame, command, prepare callback, its context): the frame scheduler's prepare callback of
// the command (SVC_SCHEDULER_COMMAND_SET_PREPARE), called every time its frame is filled; 0x8002
// also for a command without its scheduler object (the cyclic update makes them at the load).
inline constexpr Service<0x16001A, std::uint32_t, std::uint32_t, std::uint32_t,
                         TARN_COMMAND_CALLBACK, void*>
    SVC_PIUPDATE_SET_COMMAND_PREPARE{};
// RT: (task, frame, frame bytes): a received frame of that frame's size distributed into the
// inputs area as the frame's answer would be; where writers of a higher priority keep bits of the
// inputs (default data of a watchdog), their values are written into the bytes as well. 0x8015
// for null bytes.
inline constexpr Service<0x16001B, std::uint32_t, std::uint32_t, std::uint8_t*>
    SVC_PIUPDATE_WRITE_FRAME_IMAGE{};
// RT: (task, frame, frame bytes): the data of the frame's commands that carry outputs (the pure
// writes and LRW) from a frame of that frame's size into the outputs area, where the frame sends
// them from; the rest of the outputs stays. A secondary master follows the primary's outputs so.
// 0x8015 for null bytes, 0x8002 for no such frame.
inline constexpr Service<0x160047, std::uint32_t, std::uint32_t, const std::uint8_t*>
    SVC_PIUPDATE_WRITE_FRAME_OUTPUTS{};

// ---------------------------------------------------------------------------------------------
// The cycle (RT executor environment, from the master's cycle; none of them blocks).
//
// Each pacing entry makes a scheduling step: every task whose cycle has come round starts its
// update, which fills the task's frames from the outputs area, queues them with the frame
// scheduler and, as their answers come back, distributes them into the inputs area and judges
// every switched-on command's working counter against the limits its claims made. The events of a
// cycle carry the task's number in bits 8 to 15: 0x48160002 "Start update", 0x48160022 "Start
// send", 0x48160024 when its inputs are in (the process task waits for task 0's), 0x48160003
// "Done update" (0x10160003 with the error). A command with a watchdog that gets MaxErrors wrong
// counters in a row enters its error state (its watchdog's defaults stand in the inputs, event
// 0x40030005) and leaves it at the next right one (0x40030006) that is no lower than the
// counters it accepted when it failed: slaves that went meanwhile, whose claims are given up, do
// not end it with the counter of those left. A frame that comes back on more than one adapter
// (a ring) is merged, each datagram from the copy whose counter is highest, and its inputs are
// published once, when it has passed its whole route.

// RT: (out ns) marks every due cyclic task and starts it: 0 and the time this cycle covers (0
// when it has none), or another result when no cycle is to be announced.
inline constexpr Service<0x160045, std::uint64_t*> SVC_PIUPDATE_FORCE_DUE_CYCLICS{};
// RT: (force, out ns) one scheduling step over the cyclic tasks: 0 and the time the cycle covers
// when a step was made, else 2 and 0.
inline constexpr Service<0x160001, std::uint8_t, std::uint64_t*> SVC_PIUPDATE_RUN_DUE_CYCLICS{};
// RT: (task, out ns) a cyclic task reports ready: 0 and the cycle's time when the step starts, 2
// while other due cyclic tasks are not ready, 0x8509 when reported already, 0x8002 for no such
// task.
inline constexpr Service<0x160000, std::uint32_t, std::uint64_t*> SVC_PIUPDATE_CYCLIC_READY{};
// RT: (out ns) the input half, respectively the output half, of a separate input and output
// update: 0x802B when the configuration has none, else 0 and the time (or a retry code).
inline constexpr Service<0x160002, std::uint64_t*> SVC_PIUPDATE_START_INPUTS_UPDATE{};
inline constexpr Service<0x160003, std::uint64_t*> SVC_PIUPDATE_START_OUTPUTS_UPDATE{};

// Master: (out byte) 1 when the last step is finished and no update of it is in use; it waits
// for the RT executor to look, so it must not be called on an executor thread.
inline constexpr Service<0x160027, std::uint8_t*> SVC_PIUPDATE_IS_IDLE{};
// RT events: a task's update sent its frames and got them back without error (task number); a
// command was switched on or off (task number, input data byte offset, output data byte offset,
// DataLength, enabled).
inline constexpr Service<0x160029, std::uint32_t> SVC_PIUPDATE_EVT_CYCLIC_DONE{};
inline constexpr Service<0x160028, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                         std::uint8_t>
    SVC_PIUPDATE_EVT_COMMAND_STATE{};

// Process-image ranges: a module's claim on a stretch of the image, which switches the cyclic
// commands that cover it on while the claim's state mask meets their states. A command so claimed
// accepts working counters between limits that its claims add up: per claim of one state 1 and
// 1, or 2 and 2 for an LRW claimed by an outputs range; claims of several states need less. The
// limits stand in "CyclicTasks.MinMaxCnt.All". A range covers at most 16 commands; one over more
// is refused with 0x8027.
struct TARN_PI_RANGE;
// Master: (bit offset, bit size, area flags 4 inputs or 8 outputs, out range); 0x8015 for a null
// out.
inline constexpr Service<0x160053, std::uint32_t, std::uint32_t, std::uint32_t, TARN_PI_RANGE**>
    SVC_PIUPDATE_RANGE_CREATE{};
// Master: (range) the range goes; 0x8015 for null.
inline constexpr Service<0x160054, TARN_PI_RANGE*> SVC_PIUPDATE_RANGE_DESTROY{};
// WORK: (range, state mask of TARN_STATE bits: INIT 1, PRE-OP 2, SAFE-OP 4, OP 8) the states in
// which the claim needs its commands; 7 when a change of the range is under way (the new mask
// follows it); 0x8015 for null.
inline constexpr Service<0x16001F, TARN_PI_RANGE*, std::uint8_t> SVC_PIUPDATE_RANGE_ENABLE{};
// WORK: (range) the same with mask 0.
inline constexpr Service<0x160021, TARN_PI_RANGE*> SVC_PIUPDATE_RANGE_DISABLE{};
// RT: (range, state mask) the change at once; 0x8015 for null; 0x8041 between a release and the
// next load's templates (also for the queued changes, which then do nothing).
inline constexpr Service<0x160020, TARN_PI_RANGE*, std::uint8_t> SVC_PIUPDATE_SET_RANGE_ACCESS{};
// RT: the claim counts and limits of every command computed again from the ranges in use.
inline constexpr Service<0x160022> SVC_PIUPDATE_REFRESH_COMMAND_STATES{};
// RT: (task, frame, command) switches the command on, respectively off; 0x8002 for none.
inline constexpr Service<0x160023, std::uint32_t, std::uint32_t, std::uint32_t>
    SVC_PIUPDATE_COMMAND_ENABLE{};
inline constexpr Service<0x160024, std::uint32_t, std::uint32_t, std::uint32_t>
    SVC_PIUPDATE_COMMAND_DISABLE{};

// ---------------------------------------------------------------------------------------------
// Tasks of the module (argument as said).

// RT, persistent, one per cyclic task (argument: its record), created when the ENI is read; run
// by the trigger of the task's "Task.n.Control" bit while cyclic operation runs.
inline constexpr TaskService<0x160058> SVC_PIUPDATE_JOB_CYCLE_TASK{};
// RT: a datagram header changed from outside RT (argument: the change, see REFRESH_COMMAND).
inline constexpr TaskService<0x16005A> SVC_PIUPDATE_JOB_REFRESH_COMMAND{};
// Any executor: frees that change's record on the thread that made it.
inline constexpr TaskService<0x16005B> SVC_PIUPDATE_JOB_FREE_RECORD{};
// Any executor: drives the configuration load on (argument: the module's state).
inline constexpr TaskService<0x16005C> SVC_PIUPDATE_JOB_CONTINUE_LOAD{};
// RT: the update of one task, its input half, its output half (argument: the update record); the
// end of one frame's transfer (argument: its record); a free-running cycle asks for its next step;
// the defaults of a loaded configuration put into the image; the idle check (argument: the
// request it completes). WORK: the defaults' status event (argument: 1 while commands are in
// error). The queued change of a range on RT, and what follows it on WORK (argument: the range).
inline constexpr TaskService<0x16005D> SVC_PIUPDATE_JOB_UPDATE{};
inline constexpr TaskService<0x16005E> SVC_PIUPDATE_JOB_INPUTS{};
inline constexpr TaskService<0x16005F> SVC_PIUPDATE_JOB_OUTPUTS{};
inline constexpr TaskService<0x160060> SVC_PIUPDATE_JOB_FRAME_DONE{};
inline constexpr TaskService<0x160061> SVC_PIUPDATE_JOB_CYCLE_DUE{};
inline constexpr TaskService<0x160062> SVC_PIUPDATE_JOB_APPLY_DEFAULTS{};
inline constexpr TaskService<0x160063> SVC_PIUPDATE_JOB_DEFAULTS_STATUS{};
inline constexpr TaskService<0x160064> SVC_PIUPDATE_JOB_IDLE_CHECK{};
// Any executor: drives the configuration release on (argument: the module's state).
inline constexpr TaskService<0x160065> SVC_PIUPDATE_JOB_RELEASE{};
inline constexpr TaskService<0x160066> SVC_PIUPDATE_JOB_RANGE_APPLY{};
inline constexpr TaskService<0x160067> SVC_PIUPDATE_JOB_RANGE_NEXT{};
// The cyclic stop's part on the stop's queue, and its part on RT that ends the tasks' counting
// (argument of both: the module's state).
inline constexpr TaskService<0x160068> SVC_PIUPDATE_JOB_STOP{};
inline constexpr TaskService<0x160069> SVC_PIUPDATE_JOB_STOP_ON_RT{};
