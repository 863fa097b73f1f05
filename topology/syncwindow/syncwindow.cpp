// A secondary master's synchronisation window (module word 0x10016). With master redundancy on,
// the configuration load builds a mirror of the configuration's cyclic frames (a frame image per
// frame, each command's data at its place in it) with a message pool on every cyclic command, and
// two pools on every configured slave's AL Control (written by station address, and by position).
// While the master is secondary, every captured cyclic datagram is copied into its frame image and
// the frame is then written into the process image, its captured commands switched on and the
// others off; its receive time corrects this master's next send time, so that this master stays
// the takeover delay behind the primary, and ten frames of a cyclic inside the window arm the
// driver's fast switch. A position-addressed state write suspends the window (and disarms), the
// next write by station address resumes it. The rules themselves stand in
// process/update/sync_window_rules.h.
//
// The message pools capture in either role; a primary's own frames come back through them too,
// so every capture is used only while the master is secondary, and only while cyclic operation
// runs: before, the configuration's records are still being made.
#include "topology/syncwindow/syncwindow.h"

#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/autorecovery/autorecovery_services.h"
#include "master/msgpool/msgpool_services.h"
#include "master/redundancy/redundancy_master_services.h"
#include "master/status/masterstatus_services.h"
#include "process/update/piupdate_services.h"
#include "process/update/sync_window_rules.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/params/param_keys.h"
#include "runtime/stepjob/stepjob.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "slaves/slave/slave_services.h"
#include "transport/commands/commands_services.h"
#include "transport/redundancy/redundancy_services.h"
#include "transport/router/router_services.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

using tarn::syncwindow::FastSwitchCall;

struct SyncFrame;
struct SyncCyclic;

// One cyclic command of the mirror. Records live inside their frame's array, so the back pointer
// to the frame stays good until free_mirror releases that array.
struct SyncCommand {
    SyncFrame* frame;
    std::uint32_t index;
    // Null until load_commands opens it. The unload skips a null pool, which is how a load that
    // stopped halfway is taken down by the same steps as a complete one.
    TARN_MSG_POOL* pool;
    std::uint32_t data_offset; // in the frame image
    std::uint32_t address;
    std::uint32_t length;
    std::uint8_t type;
    // Set by sync_on_datagram and cleared by sync_on_frame, which reads it to decide whether the
    // command is switched on or off.
    std::uint8_t captured; // RT
};

// One cyclic frame as the primary last sent it. Captures fill the image piece by piece, and a
// single frame task then hands the whole of it to the process image.
struct SyncFrame {
    SyncCyclic* cyclic;
    std::uint32_t index;
    SyncCommand* commands;
    std::uint32_t command_count;
    std::uint8_t* image;
    std::uint32_t size;
    std::uint64_t capture_time; // RT: the receive time of the last captured datagram
    // Keeps the datagrams of one frame from queueing a task each: the first capture posts the
    // task, later ones find the flag set, and sync_on_frame clears it as it begins.
    std::uint8_t posted;        // RT: a frame task is queued
};

struct SyncCyclic {
    std::uint32_t index;
    SyncFrame* frames;
    std::uint32_t frame_count;
    // Set to 1 by sync_on_frame, not added to, and taken back by sync_check_cyclic. Two frames of
    // the cyclic mirrored between two checks therefore count as one.
    std::uint32_t received; // RT: a command was mirrored since the last check
};

// The two pools see the same register through different addressing. The station address is read
// when the first pool is opened, and the second needs it to find the slave's position.
struct SyncSlave {
    TARN_MSG_POOL* by_address;
    TARN_MSG_POOL* by_position;
    std::uint16_t fixed_address;
};

struct SyncWindow {
    TARN_SYNC_QUEUE* queue; // the caller's of the running load or unload
    SyncCyclic* cyclics;
    std::uint32_t cyclic_count;
    // Kept outside SyncCyclic as one plain array, because the lock is handed the whole row
    // together with cyclic_count when it has to work on the counts of all cyclics.
    std::uint32_t* in_window; // RT: each cyclic's frames inside the window, in a row
    // Pointers into the frames' own command arrays, not copies. The index here is the argument of
    // the command's subscription, so sync_on_datagram gets from a capture to its command with one
    // lookup.
    SyncCommand** commands;   // every command of the mirror, by its number
    std::uint32_t command_count;
    SyncSlave* slaves;
    std::uint16_t slave_count;
    // Cursor that survives the waits of a step. The load counts commands with it; the unload
    // counts commands and then slave pools in the same number.
    std::uint32_t next_command; // where the resumable loops go on
    std::uint32_t next_slave;
    // 0 while the pool by station address is due for next_slave, 1 while the one by position is.
    std::uint8_t next_slave_pool;
    TARN_STEP_JOB load_job;
    TARN_STEP_JOB unload_job;
    // Both nodes run sync_set_suspended and differ in their argument alone: zero in this one,
    // non-zero in suspend_node.
    TARN_TASK_NODE* resume_node;
    TARN_TASK_NODE* suspend_node;
    // The completion that unload_drain waits on and sync_drain fulfils on RT. It is set back to
    // null once the wait is over.
    TARN_ASYNC_REQUEST* drained;
    tarn::syncwindow::SyncLock lock; // RT
    std::uint32_t sync_window;       // "master.secondary.syncwindow", ns; 0: half the delay
    // Written by the start and stop hooks in the master environment and read by lock_timing on RT,
    // hence atomic.
    std::atomic<std::uint64_t> cycle_time;
    // Set on RT while cyclic operation runs: only then is the configuration whole (the update's
    // and the slaves' records made), and the captures are used.
    std::atomic<std::uint8_t> mirroring;
    // Bit 31 of RT's master status, read on RT when cyclic operation starts and then followed by
    // RT's status change event, so that no captured datagram has to ask for it.
    std::atomic<std::uint8_t> secondary;
    // RT: a frame of the primary was mirrored since this master became secondary.
    std::uint8_t followed;
    // WORK: the window's request of the recovery run under way and the request of the run's
    // earlier part that it completes after (null once that has ended).
    TARN_ASYNC_REQUEST* recovery_request;
    TARN_ASYNC_REQUEST* recovery_before;
};

// Message count given to every pool the window opens, for commands and slaves alike.
constexpr std::uint32_t kMessages = 10;
// EtherCAT command codes for a physical write, by auto-increment position here and by configured
// station address in the next line. A slave's two pools differ in this code and in the address.
constexpr std::uint8_t kApwr = 2;
constexpr std::uint8_t kFpwr = 5;
constexpr std::uint16_t kAlControlLength = 2;
// The bit of the master status word that says this master is secondary. Role changes are found by
// testing this bit in the old and the new word.
constexpr std::uint32_t kSecondary = 0x80000000u;
// Base code: sync_on_frame adds the cyclic's number, cut to eight bits, in bits 8 to 15. Cyclic 3
// is reported as 0x48160303.
constexpr TARN_EVENT_CODE kEventDoneUpdate = 0x48160003;
constexpr TARN_EVENT_CODE kEventWriteFailed = 0x10160021;
constexpr TARN_EVENT_CODE kEventMissed = 0x10160020;

// The handlers are template arguments of the registration tables below, so they have to be
// declared before them.
TARN_RESULT sync_on_modules_registered(TARN_ENV* env, void* context);
void sync_state_fini(TARN_ENV* env, void* state);
TARN_RESULT sync_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT sync_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                TARN_ASYNC_REQUEST** request);
TARN_RESULT sync_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request);
TARN_RESULT sync_on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                 TARN_ASYNC_REQUEST** request);
TARN_RESULT sync_on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                TARN_ASYNC_REQUEST** request);
TARN_RESULT sync_on_status_changed(TARN_ENV* env, void* context, std::uint32_t old_status,
                                   std::uint32_t new_status);
TARN_RESULT sync_resume_load(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);
TARN_RESULT sync_unload(TARN_RESULT previous, TARN_ENV* env, void* context,
                        std::uintptr_t argument);
TARN_RESULT sync_drain(TARN_RESULT previous, TARN_ENV* env, void* context,
                       std::uintptr_t argument);
TARN_RESULT sync_on_datagram(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);
TARN_RESULT sync_on_frame(TARN_RESULT previous, TARN_ENV* env, void* context,
                          std::uintptr_t argument);
TARN_RESULT sync_on_state_write(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT sync_on_state_write_by_position(TARN_RESULT previous, TARN_ENV* env, void* context,
                                            std::uintptr_t argument);
TARN_RESULT sync_check_cyclic(TARN_ENV* env, void* context, std::uint32_t cyclic,
                              std::uint8_t* mirrored);
TARN_RESULT sync_set_cyclic_stopped(TARN_RESULT previous, TARN_ENV* env, void* context,
                                    std::uintptr_t argument);
TARN_RESULT sync_set_suspended(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT sync_on_become_secondary(TARN_RESULT previous, TARN_ENV* env, void* context,
                                     std::uintptr_t argument);
TARN_RESULT sync_on_take_over(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);
TARN_RESULT sync_on_autorecovery_start(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST** run);
TARN_RESULT sync_autorecovery_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                                   std::uintptr_t argument);

void sync_window_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", static_cast<const SyncWindow*>(owner)->sync_window);
}

constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"master.secondary.syncwindow", "Hardware fast switch sync window.", sync_window_text},
};

const void* param_owner(TARN_ENV*, void* context)
{
    return context;
}

using Params = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

// Recorded for every environment that loads the module. The hook in it decides later whether the
// full table follows, so without redundancy no state, parameter or handler of the window is
// registered.
constexpr TARN_MODULE_REGISTRATION kEntryRegistrations[] = {
    registrar_hook<SVC_CREATOR_ON_MODULES_REGISTERED, sync_on_modules_registered>(
        TARN_ENV_KIND_ROOT),
};

constexpr std::uint8_t kCyclicPriority = 191;

// The environment kind of an entry fixes where its handler runs, and the fields marked RT in
// SyncWindow rely on it. Moving a handler that touches them to another kind would need locking
// that the code does not have.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<SyncWindow>(TARN_ENV_KIND_MASTER, nullptr, sync_state_fini),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, sync_on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, sync_on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_START, sync_on_cyclic_start>(TARN_ENV_KIND_MASTER,
                                                                      kCyclicPriority),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_STOP, sync_on_cyclic_stop>(TARN_ENV_KIND_MASTER,
                                                                    kCyclicPriority),
    registrar_hook<SVC_MASTERSTATUS_EVT_CHANGED, sync_on_status_changed>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_AUTORECOVERY_EVT_START, sync_on_autorecovery_start>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, sync_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_PARAM_ENUM_NAMES, Params::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, Params::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, Params::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, Params::describe>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_PIUPDATE_SYNC_CHECK_CYCLIC, sync_check_cyclic>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_SYNC_RESUME_LOAD, sync_resume_load>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_SYNC_UNLOAD, sync_unload>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIUPDATE_SYNC_FREE, sync_drain>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_SYNC_ON_DATAGRAM, sync_on_datagram>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_SYNC_ON_FRAME, sync_on_frame>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_SYNC_ON_STATE_WRITE, sync_on_state_write>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_PIUPDATE_SYNC_ON_STATE_WRITE_BY_POSITION,
                        sync_on_state_write_by_position>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_PIUPDATE_SYNC_SET_CYCLIC_STOPPED, sync_set_cyclic_stopped>(
        TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_SYNC_SET_SUSPENDED, sync_set_suspended>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_SYNC_ON_BECOME_SECONDARY, sync_on_become_secondary>(
        TARN_ENV_KIND_RT),
    registrar_implement<SVC_PIUPDATE_SYNC_ON_TAKE_OVER, sync_on_take_over>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_PIUPDATE_SYNC_AUTORECOVERY_DONE, sync_autorecovery_done>(
        TARN_ENV_KIND_WORK),
};

// Shared by every task of the window. The unload depends on it: the drain task must not overtake
// datagram and frame tasks that were queued before it, so it may not be given a higher priority
// than theirs.
constexpr std::uint32_t kPriority = TARN_TASK_PRIORITY_NORMAL;
constexpr TARN_TASK_DESC kResumeLoadDesc = {TARN_EXECUTOR_ANY, kPriority, 0,
                                            SVC_PIUPDATE_SYNC_RESUME_LOAD.id};
constexpr TARN_TASK_DESC kUnloadDesc = {TARN_EXECUTOR_ANY, kPriority, 0,
                                        SVC_PIUPDATE_SYNC_UNLOAD.id};
constexpr TARN_TASK_DESC kDrainDesc = {TARN_EXECUTOR_RT, kPriority, 0, SVC_PIUPDATE_SYNC_FREE.id};
constexpr TARN_TASK_DESC kDatagramDesc = {TARN_EXECUTOR_RT, kPriority, 0,
                                          SVC_PIUPDATE_SYNC_ON_DATAGRAM.id};
constexpr TARN_TASK_DESC kFrameDesc = {TARN_EXECUTOR_RT, kPriority, 0,
                                       SVC_PIUPDATE_SYNC_ON_FRAME.id};
// State writes are handled on WORK, unlike cyclic captures, and reach the lock by posting one of
// the two nodes back to RT.
constexpr TARN_TASK_DESC kStateWriteDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                            SVC_PIUPDATE_SYNC_ON_STATE_WRITE.id};
constexpr TARN_TASK_DESC kStateWriteByPositionDesc = {
    TARN_EXECUTOR_WORK, kPriority, 0, SVC_PIUPDATE_SYNC_ON_STATE_WRITE_BY_POSITION.id};
constexpr TARN_TASK_DESC kCyclicStoppedDesc = {TARN_EXECUTOR_RT, kPriority, 0,
                                               SVC_PIUPDATE_SYNC_SET_CYCLIC_STOPPED.id};
// Nodes made from this descriptor are created once at load and posted again for each captured
// state write, so they must outlive a run. A post while the same node still waits adds nothing,
// since its argument is fixed.
constexpr TARN_TASK_DESC kSuspendedDesc = {TARN_EXECUTOR_RT, kPriority,
                                           TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                           SVC_PIUPDATE_SYNC_SET_SUSPENDED.id};
constexpr TARN_TASK_DESC kBecomeSecondaryDesc = {TARN_EXECUTOR_RT, kPriority, 0,
                                                 SVC_PIUPDATE_SYNC_ON_BECOME_SECONDARY.id};
constexpr TARN_TASK_DESC kTakeOverDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                          SVC_PIUPDATE_SYNC_ON_TAKE_OVER.id};
constexpr TARN_TASK_DESC kAutorecoveryDoneDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                                  SVC_PIUPDATE_SYNC_AUTORECOVERY_DONE.id};

SyncWindow* state_of(void* context)
{
    return static_cast<SyncWindow*>(context);
}

// Runs once the modules are registered, so that the redundancy service can be asked. A failed call
// counts as redundancy being off, and the master then runs without the window.
TARN_RESULT sync_on_modules_registered(TARN_ENV* env, void*)
{
    std::uint8_t enabled = 0;
    if (TARN_FAILED(service_call(env, SVC_REDUNDANCY_IS_ENABLED, &enabled)) || enabled == 0) {
        return TARN_S_OK;
    }
    return registrar_record_table(env, TARN_MODULE_SYNCWINDOW, kRegistrations,
                                  std::size(kRegistrations));
}

// Hands out the address of the field, so the setting is stored straight into the state and
// lock_timing picks it up with the next frame. Nothing has to be copied or applied afterwards.
TARN_RESULT sync_read_parameters(TARN_ENV* env, void* context)
{
    SyncWindow* self = state_of(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    return service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr,
                               "master.secondary.syncwindow", TARN_INI_TYPE_INT32,
                               static_cast<void*>(&self->sync_window),
                               std::uint32_t{sizeof(self->sync_window)});
}

// Asks for the role afresh. A failed query counts as not secondary, so in doubt no capture is
// used. RT's datagram path reads the stored flag instead, to spare this call for each datagram.
bool secondary(TARN_ENV* env)
{
    std::uint32_t status = 0;
    TARN_RESULT stored = TARN_S_OK;
    return TARN_SUCCEEDED(service_call_upward(env, SVC_MASTERSTATUS_PEEK, &status, &stored)) &&
           (status & kSecondary) != 0;
}

// ---------------------------------------------------------------------------------------------
// The mirror

void free_mirror(TARN_ENV* env, SyncWindow* self)
{
    // Copes with a mirror built to any point, since each array is tested before it is walked. The
    // commands' pools go first because self->commands points into the frames' arrays, which are
    // released further down.
    for (std::uint32_t c = 0; self->commands != nullptr && c < self->command_count; ++c) {
        SyncCommand* command = self->commands[c];
        if (command != nullptr && command->pool != nullptr) {
            service_call(env, SVC_MSGPOOL_DESTROY, command->pool);
            command->pool = nullptr;
        }
    }
    for (std::uint16_t s = 0; self->slaves != nullptr && s < self->slave_count; ++s) {
        for (TARN_MSG_POOL** pool : {&self->slaves[s].by_address, &self->slaves[s].by_position}) {
            if (*pool != nullptr) {
                service_call(env, SVC_MSGPOOL_DESTROY, *pool);
                *pool = nullptr;
            }
        }
    }
    // An array may be there with its count still zero, or a cyclic without frames, when the build
    // stopped early. The loops then do nothing and the arrays themselves are still released.
    for (std::uint32_t i = 0; self->cyclics != nullptr && i < self->cyclic_count; ++i) {
        SyncCyclic& cyclic = self->cyclics[i];
        for (std::uint32_t j = 0; cyclic.frames != nullptr && j < cyclic.frame_count; ++j) {
            env_free(env, cyclic.frames[j].image);
            env_free(env, cyclic.frames[j].commands);
        }
        env_free(env, cyclic.frames);
    }
    env_free(env, self->cyclics);
    env_free(env, self->in_window);
    env_free(env, self->commands);
    env_free(env, self->slaves);
    // Pointers and counts are reset together, so a second call finds nothing to release and a late
    // capture fails the null and range tests in sync_on_datagram.
    self->cyclics = nullptr;
    self->in_window = nullptr;
    self->commands = nullptr;
    self->slaves = nullptr;
    self->cyclic_count = 0;
    self->command_count = 0;
    self->slave_count = 0;
    // The nodes belong to the mirror's lifetime: load_nodes makes a new pair with the next
    // configuration.
    for (TARN_TASK_NODE** node : {&self->resume_node, &self->suspend_node}) {
        if (*node != nullptr) {
            service_call(env, SVC_TASK_FREE_NODE, *node);
            *node = nullptr;
        }
    }
}

void sync_state_fini(TARN_ENV* env, void* state)
{
    // Pools still subscribed here belong to a master that is going: the message-pool module
    // drops its subscriber list with it.
    free_mirror(env, state_of(state));
}

// A count of zero still allocates one element. Null therefore means out of memory and nothing
// else, and a configuration without slaves or a frame without commands is not taken for a failure.
template <typename T> T* alloc_array(TARN_ENV* env, std::uint32_t count)
{
    return static_cast<T*>(env_alloc_zeroed(env, sizeof(T) * (count != 0 ? count : 1)));
}

// Fills one frame from the process-image services. What it has allocated when it fails stays in
// the frame record, from where free_mirror releases it; the caller must not free it separately.
TARN_RESULT build_frame(TARN_ENV* env, SyncCyclic* cyclic, std::uint32_t j, SyncFrame* frame,
                        std::uint32_t* commands)
{
    frame->cyclic = cyclic;
    frame->index = j;
    TARN_RESULT result =
        service_call_upward(env, SVC_PIUPDATE_GET_FRAME_SIZE, cyclic->index, j, &frame->size);
    if (TARN_SUCCEEDED(result)) {
        // Checked further down together with the command array. Both pointers are already stored
        // in the frame, so either one is released if the other could not be had.
        frame->image = alloc_array<std::uint8_t>(env, frame->size);
        result = service_call_upward(env, SVC_PIUPDATE_GET_COMMAND_COUNT, cyclic->index, j,
                                     &frame->command_count);
    }
    if (TARN_SUCCEEDED(result)) {
        frame->commands = alloc_array<SyncCommand>(env, frame->command_count);
        if (frame->image == nullptr || frame->commands == nullptr) {
            return TARN_E_NO_MEMORY;
        }
    }
    // Each command's place follows from the lengths of all commands before it, so the commands
    // must be walked in frame order. Skipping one would shift the data of those behind it.
    std::uint32_t offset = tarn::syncwindow::kFirstDataOffset;
    for (std::uint32_t k = 0; TARN_SUCCEEDED(result) && k < frame->command_count; ++k) {
        SyncCommand& command = frame->commands[k];
        command.frame = frame;
        command.index = k;
        result = service_call_upward(env, SVC_PIUPDATE_GET_COMMAND_LENGTH, cyclic->index, j, k,
                                     &command.length);
        if (TARN_SUCCEEDED(result)) {
            result = service_call_upward(env, SVC_PIUPDATE_GET_COMMAND_ADDRESS, cyclic->index, j,
                                         k, &command.address);
        }
        if (TARN_SUCCEEDED(result)) {
            result = service_call_upward(env, SVC_PIUPDATE_GET_COMMAND_TYPE, cyclic->index, j, k,
                                         &command.type);
        }
        command.data_offset = offset;
        offset = tarn::syncwindow::next_data_offset(offset, command.length);
        // Counts across all frames of the mirror, not within this one; build_mirror sizes the flat
        // command table with the total.
        ++*commands;
    }
    return result;
}

// Works in two passes: the first builds cyclics, frames and commands and counts the commands, the
// second numbers them in a flat table. Nothing is subscribed yet, so a failure at any point can
// simply be freed.
TARN_RESULT build_mirror(TARN_ENV* env, SyncWindow* self)
{
    std::uint32_t count = 0;
    TARN_RESULT result = service_call_upward(env, SVC_PIUPDATE_GET_CYCLIC_COUNT, &count);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_SLAVE_GET_COUNT, &self->slave_count);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    self->cyclics = alloc_array<SyncCyclic>(env, count);
    self->in_window = alloc_array<std::uint32_t>(env, count);
    self->slaves = alloc_array<SyncSlave>(env, self->slave_count);
    if (self->cyclics == nullptr || self->in_window == nullptr || self->slaves == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // Set only now that the arrays exist. If a later cyclic fails, those behind it are still
    // zeroed, with no frames, and free_mirror passes over them.
    self->cyclic_count = count;
    std::uint32_t commands = 0;
    for (std::uint32_t i = 0; TARN_SUCCEEDED(result) && i < count; ++i) {
        SyncCyclic& cyclic = self->cyclics[i];
        cyclic.index = i;
        result = service_call_upward(env, SVC_PIUPDATE_GET_FRAME_COUNT, i, &cyclic.frame_count);
        if (TARN_SUCCEEDED(result)) {
            cyclic.frames = alloc_array<SyncFrame>(env, cyclic.frame_count);
            result = cyclic.frames != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
        }
        for (std::uint32_t j = 0; TARN_SUCCEEDED(result) && j < cyclic.frame_count; ++j) {
            result = build_frame(env, &cyclic, j, &cyclic.frames[j], &commands);
        }
    }
    if (TARN_SUCCEEDED(result)) {
        self->commands = alloc_array<SyncCommand*>(env, commands);
        result = self->commands != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
    }
    // Numbers run through cyclics, then frames, then commands. If cyclic 0 has one frame of 2
    // commands and one of 3, they get 0 to 4 and the first command of cyclic 1 gets 5. The frame
    // arrays are not resized afterwards, so the pointers hold.
    for (std::uint32_t i = 0; TARN_SUCCEEDED(result) && i < count; ++i) {
        for (std::uint32_t j = 0; j < self->cyclics[i].frame_count; ++j) {
            SyncFrame& frame = self->cyclics[i].frames[j];
            for (std::uint32_t k = 0; k < frame.command_count; ++k) {
                self->commands[self->command_count++] = &frame.commands[k];
            }
        }
    }
    return result;
}

// A pool on one window, subscribed with the task and the argument; 7 with a request to await.
TARN_RESULT open_pool(TARN_ENV* env, SyncWindow* self, TARN_MSG_POOL** pool, std::uint8_t type,
                      std::uint32_t address, std::uint16_t length, const TARN_TASK_DESC* desc,
                      std::uint32_t argument, TARN_ASYNC_REQUEST** subscribed)
{
    // The subscription comes last because captures may start with it: by then the pool must have
    // its message count and know its command type, address and length.
    TARN_RESULT result = service_call(env, SVC_MSGPOOL_CREATE, pool);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_MSGPOOL_SET_COUNT, *pool, kMessages);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_MSGPOOL_CONFIGURE, *pool, type, address, length);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_MSGPOOL_SUBSCRIBE, *pool, desc, argument, self->queue,
                              subscribed);
    }
    // A pending subscription is a success code, so its pool stays and the caller waits for the
    // request. After a real failure the pointer goes back to null, which tells the unload that
    // there is nothing to unsubscribe.
    if (TARN_FAILED(result) && *pool != nullptr) {
        service_call(env, SVC_MSGPOOL_DESTROY, *pool);
        *pool = nullptr;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Configuration load

TarnStep load_slaves(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    // Opens two pools for each slave, one per pass of the loop. The cursors move on before a wait,
    // so when the job comes back into this step it goes on with the next pool and does not open
    // the last one twice.
    SyncWindow* self = state_of(context);
    while (self->next_slave < self->slave_count) {
        const std::uint16_t n = static_cast<std::uint16_t>(self->next_slave);
        SyncSlave& slave = self->slaves[n];
        TARN_RESULT result = TARN_S_OK;
        TARN_ASYNC_REQUEST* subscribed = nullptr;
        if (self->next_slave_pool == 0) {
            result = service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS, n, &slave.fixed_address);
            if (TARN_SUCCEEDED(result)) {
                // Register in the upper 16 bits, station address in the lower. With AL Control at
                // 0x0120, as EtherCAT has it, station 0x03E9 gives 0x012003E9.
                result = open_pool(env, self, &slave.by_address, kFpwr,
                                   std::uint32_t{tarn::syncwindow::kAlControlRegister} << 16 |
                                       slave.fixed_address,
                                   kAlControlLength, &kStateWriteDesc, n, &subscribed);
            }
            self->next_slave_pool = 1;
        } else {
            std::uint16_t index = 0;
            // Looks the slave up by the station address that the pass before stored, which is why
            // the pool by address must be opened first.
            result = service_call(env, SVC_SLAVE_GET_INDEX, slave.fixed_address, &index);
            if (TARN_SUCCEEDED(result)) {
                // An auto-increment address is the negated position, since every slave passed adds
                // one and the slave that sees zero takes the command. Index 0 gives 0x0000 and
                // index 3 gives 0xFFFD.
                const auto position = static_cast<std::uint16_t>(0u - index);
                result = open_pool(env, self, &slave.by_position, kApwr,
                                   std::uint32_t{tarn::syncwindow::kAlControlRegister} << 16 |
                                       position,
                                   kAlControlLength, &kStateWriteByPositionDesc, n, &subscribed);
            }
            self->next_slave_pool = 0;
            ++self->next_slave;
        }
        if (result == TARN_S_PENDING) {
            // The step names itself as the next one: once the subscription completes, the loop
            // goes on where the cursors stand.
            stepjob_await(job, subscribed);
            return {load_slaves};
        }
        if (TARN_FAILED(result)) {
            job->result = result; // the pools made so far go with the unload
            return {};
        }
    }
    return {};
}

// Makes the nodes before the slaves' pools are opened, because the captures of those pools post
// them. Creating them here also leaves nothing to allocate when a state write arrives.
TarnStep load_nodes(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    SyncWindow* self = state_of(context);
    TARN_RESULT result =
        service_call(env, SVC_TASK_CREATE, &kSuspendedDesc, std::uintptr_t{0}, &self->resume_node,
                     TARN_EXECUTOR_RT);
    if (TARN_SUCCEEDED(result)) {
        // The state pointer serves as a non-zero value here; sync_set_suspended tests the argument
        // against zero and takes the state from its context.
        result = service_call(env, SVC_TASK_CREATE, &kSuspendedDesc,
                              reinterpret_cast<std::uintptr_t>(self), &self->suspend_node,
                              TARN_EXECUTOR_RT);
    }
    if (TARN_FAILED(result)) {
        job->result = result;
        return {};
    }
    self->next_slave = 0;
    self->next_slave_pool = 0;
    return {load_slaves};
}

// Opens one pool per cyclic command and waits whenever a subscription is pending.
TarnStep load_commands(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    SyncWindow* self = state_of(context);
    while (self->next_command < self->command_count) {
        // Advanced before the pool is opened, so a resumed step starts at the next command. The
        // number also goes along as the subscription's argument and comes back with every capture.
        const std::uint32_t n = self->next_command++;
        SyncCommand* command = self->commands[n];
        TARN_ASYNC_REQUEST* subscribed = nullptr;
        const TARN_RESULT result =
            open_pool(env, self, &command->pool, command->type, command->address,
                      static_cast<std::uint16_t>(command->length), &kDatagramDesc, n, &subscribed);
        if (result == TARN_S_PENDING) {
            stepjob_await(job, subscribed);
            return {load_commands};
        }
        if (TARN_FAILED(result)) {
            job->result = result;
            return {};
        }
    }
    return {load_nodes};
}

// First step of the load. Anything left of an earlier mirror is freed before the new one is built,
// as build_mirror overwrites the pointers without looking at them.
TarnStep load_mirror(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    SyncWindow* self = state_of(context);
    free_mirror(env, self);
    const TARN_RESULT result = build_mirror(env, self);
    if (TARN_FAILED(result)) {
        // No pool has been opened at this point, so the mirror can go at once. Failures in later
        // steps leave it standing, because live subscriptions have to be ended by the unload
        // first.
        free_mirror(env, self);
        job->result = result;
        return {};
    }
    self->next_command = 0;
    return {load_commands};
}

// Starts the chain load_mirror, load_commands, load_nodes, load_slaves. Load and unload share the
// cursors, the queue and the mirror itself, so a load is refused while either job runs.
TARN_RESULT sync_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                TARN_ASYNC_REQUEST** request)
{
    SyncWindow* self = state_of(context);
    if (self == nullptr || stepjob_running(&self->load_job) ||
        stepjob_running(&self->unload_job)) {
        return TARN_E_BUSY;
    }
    if (queue == nullptr) {
        return TARN_S_OK; // a master set up by hand: no subscription could complete
    }
    self->queue = queue;
    return stepjob_start_driven(env, &self->load_job, load_mirror, self, queue, request,
                                &kResumeLoadDesc, reinterpret_cast<std::uintptr_t>(self));
}

// Entered when a request the load waits on has completed. The state comes in as the argument, and
// the same descriptor and argument are passed on so that the next wait ends here too.
TARN_RESULT sync_resume_load(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* self = reinterpret_cast<SyncWindow*>(argument);
    stepjob_continue(env, &self->load_job, self, &kResumeLoadDesc, argument);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Configuration unload: every pool unsubscribed, the frame tasks still queued run through, then
// the mirror goes.

TarnStep unload_free(TARN_ENV* env, TARN_STEP_JOB*, void* context)
{
    // Last step of the unload. By now the pools are unsubscribed and the drain has been waited
    // for, so no queued task should still hold a pointer into the frames.
    SyncWindow* self = state_of(context);
    self->drained = nullptr; // completed: RT is through with it
    free_mirror(env, self);
    return {};
}

TarnStep unload_drain(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    SyncWindow* self = state_of(context);
    // Set before anything can fail, so that the mirror is released even when the wait for RT ends
    // in an error.
    job->error_step = unload_free;
    TARN_ASYNC_REQUEST* drained = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &self->queue, &drained);
    if (TARN_SUCCEEDED(result)) {
        // Stores the completion in self->drained before the task is posted, since sync_drain reads
        // that field on RT and may run as soon as the post is made.
        result = asyncreq_set_completion(drained, nullptr, 0, &self->drained);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_TASK_POST, &kDrainDesc,
                              reinterpret_cast<std::uintptr_t>(self), TARN_EXECUTOR_RT);
    }
    // Two cases are told apart. If the completion exists, only the post failed, and it is
    // fulfilled here so that the wait ends. If it does not, the bare request is released.
    if (TARN_FAILED(result)) {
        // No RT to run anything any more.
        if (self->drained != nullptr) {
            asyncreq_complete(env, self->drained, TARN_S_OK);
        } else if (drained != nullptr) {
            service_call(env, SVC_ASYNCREQ_RELEASE, drained);
        }
    }
    stepjob_await(job, self->drained);
    return {unload_free};
}

// Walks all pools with one cursor, commands first and then two per slave. With 5 commands and 2
// slaves the total is 9: number 6 is slave 0 by position, number 7 is slave 1 by address.
TarnStep unload_pools(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    SyncWindow* self = state_of(context);
    // An error in a wait leads on to the drain and not out of the job, because queued tasks may
    // still refer to the mirror.
    job->error_step = unload_drain;
    const std::uint32_t total = self->command_count + 2u * self->slave_count;
    while (self->next_command < total) {
        const std::uint32_t n = self->next_command++;
        TARN_MSG_POOL* pool = nullptr;
        if (n < self->command_count) {
            pool = self->commands[n]->pool;
        } else {
            const std::uint32_t s = (n - self->command_count) / 2;
            pool = (n - self->command_count) % 2 == 0 ? self->slaves[s].by_address
                                                      : self->slaves[s].by_position;
        }
        // A load that failed partway left this pool unopened, or open_pool took it back.
        if (pool == nullptr) {
            continue;
        }
        TARN_ASYNC_REQUEST* done = nullptr;
        const TARN_RESULT result =
            service_call(env, SVC_MSGPOOL_UNSUBSCRIBE, pool, self->queue, &done);
        // Only a pending request is waited for. Any other result, a failure included, lets the
        // loop go on, so one pool that refuses does not keep the rest subscribed.
        if (result == TARN_S_PENDING) {
            stepjob_await(job, done);
            return {unload_pools};
        }
    }
    return {unload_drain};
}

// Starts the chain unload_pools, unload_drain, unload_free. The order matters: captures must stop
// before RT is drained, and RT must be drained before the memory they write to is released.
TARN_RESULT sync_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request)
{
    SyncWindow* self = state_of(context);
    if (self == nullptr || stepjob_running(&self->unload_job)) {
        return TARN_E_BUSY;
    }
    if (queue == nullptr) {
        free_mirror(env, self); // nothing was subscribed without a queue
        return TARN_S_OK;
    }
    self->queue = queue;
    // The load left the cursor behind its last command; the walk over the pools has to begin at
    // zero.
    self->next_command = 0;
    return stepjob_start_driven(env, &self->unload_job, unload_pools, self, queue, request,
                                &kUnloadDesc, reinterpret_cast<std::uintptr_t>(self));
}

TARN_RESULT sync_unload(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* self = reinterpret_cast<SyncWindow*>(argument);
    stepjob_continue(env, &self->unload_job, self, &kUnloadDesc, argument);
    return TARN_S_OK;
}

// Does no work of its own. That it runs on RT shows that the tasks queued there before it are
// through, and completing the request lets the unload free the mirror.
TARN_RESULT sync_drain(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* self = reinterpret_cast<SyncWindow*>(argument);
    return self->drained != nullptr ? asyncreq_complete(env, self->drained, TARN_S_OK)
                                    : TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The fast switch

void make_call(TARN_ENV* env, SyncWindow* self, FastSwitchCall call, std::uint32_t delay,
               std::uint32_t* count)
{
    // The lock in the rules decides, this carries the decision out. Timeout zero withdraws the
    // fast switch, so the delay matters only when arming. The router's answer is reported back, so
    // that the lock knows whether its call took effect.
    if (call == FastSwitchCall::none) {
        return;
    }
    const std::uint64_t timeout =
        call == FastSwitchCall::arm ? tarn::syncwindow::fast_switch_timeout(delay) : 0;
    const TARN_RESULT result = service_call(env, SVC_ROUTER_SET_FAST_SWITCH_TIMEOUT, timeout);
    self->lock.confirm(call, TARN_SUCCEEDED(result), self->in_window, self->cyclic_count, count);
}

// For decisions made outside a frame, where no cyclic's count is at hand. Callers pass on whatever
// the lock answered, and with none nothing is sent to the router.
void disarm(TARN_ENV* env, SyncWindow* self, FastSwitchCall call)
{
    make_call(env, self, call, 0, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The captures (RT)

TARN_RESULT sync_on_datagram(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    // The argument is a command number from the subscription and is range-checked, since a capture
    // can still arrive when the mirror is gone. Outside the secondary role or cyclic operation it
    // returns before any flag is set, so nothing stale is left for a later frame task.
    SyncWindow* self = state_of(context);
    if (self == nullptr || self->commands == nullptr || argument >= self->command_count ||
        self->mirroring.load(std::memory_order_acquire) == 0 ||
        self->secondary.load(std::memory_order_relaxed) == 0) {
        return TARN_S_OK;
    }
    SyncCommand* command = self->commands[argument];
    SyncFrame* frame = command->frame;
    // Set before the payload is looked at: the primary did send the command, even if its data
    // cannot be read now. The command then stays switched on with the data the image held before.
    command->captured = 1;
    const std::uint8_t* payload = nullptr;
    std::uint64_t stamp = 0;
    if (TARN_SUCCEEDED(service_call(env, SVC_MSGPOOL_PEEK_MESSAGE, command->pool, &payload,
                                    static_cast<std::uint16_t*>(nullptr),
                                    static_cast<const std::uint8_t**>(nullptr), &stamp)) &&
        payload != nullptr) {
        // The pool captured the command's window: its data, at its place in the frame.
        if (command->data_offset <= frame->size &&
            command->length <= frame->size - command->data_offset) {
            // The room is found by subtraction after the offset has been checked, so neither test
            // can wrap. With a 60-byte image, 12 bytes at offset 50 are not copied, as only 10 are
            // left.
            std::memcpy(frame->image + command->data_offset, payload, command->length);
        }
        // A capture without a stamp leaves the frame's previous time in place.
        if (stamp != 0) {
            frame->capture_time = stamp;
        }
    }
    // The first capture queues the frame task; others that arrive before it runs only add their
    // data and flag. If the post fails the mark stays clear, so the next datagram of the frame
    // tries again.
    if (frame->posted == 0) {
        const TARN_RESULT posted = service_call(env, SVC_TASK_POST_LOCAL, &kFrameDesc,
                                                reinterpret_cast<std::uintptr_t>(frame));
        if (TARN_FAILED(posted)) {
            return posted;
        }
        frame->posted = 1;
    }
    return TARN_S_OK;
}

// Turns the capture time of the primary's frame into a correction of this master's send time, then
// lets the lock judge that correction against the window. The count belongs to the frame's cyclic,
// so cyclics reach the arming point independently of one another.
void lock_timing(TARN_ENV* env, SyncWindow* self, SyncFrame* frame)
{
    std::uint64_t sent = 0;
    std::uint32_t delay = 0;
    if (frame->capture_time == 0 ||
        TARN_FAILED(service_call(env, SVC_ROUTER_GET_SENT_TIMESTAMP, &sent)) ||
        TARN_FAILED(service_call(env, SVC_ROUTER_GET_TAKEOVER_DELAY, &delay))) {
        return; // no stamp or no delay yet: the frame is mirrored, the timing left
    }
    const std::uint64_t cycle = self->cycle_time.load(std::memory_order_relaxed);
    const std::int64_t correction =
        tarn::syncwindow::send_correction(frame->capture_time, sent, cycle, delay);
    // The correction goes to the scheduler whether or not it lies inside the window. The window
    // decides about the fast switch alone, and a master far off still has to be drawn closer.
    service_call(env, SVC_SCHEDULER_SET_ADJUST, correction);
    service_call(env, SVC_ROUTER_SET_RM_TIMESTAMPS, sent, frame->capture_time);
    std::uint32_t* count = &self->in_window[frame->cyclic->index];
    const FastSwitchCall call = self->lock.on_frame(
        count, correction, tarn::syncwindow::window_of(self->sync_window, delay));
    // Passes the same count on, so that the lock can settle it once the router has accepted or
    // refused the call.
    make_call(env, self, call, delay, count);
}

// Brings one mirrored frame into the process image: command states first, then the event, the
// timing, and the data as inputs and outputs. Write errors are reported by event, and the task
// itself still succeeds.
TARN_RESULT sync_on_frame(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    SyncWindow* self = state_of(context);
    auto* frame = reinterpret_cast<SyncFrame*>(argument);
    if (self == nullptr || frame == nullptr) {
        return TARN_S_OK;
    }
    // Cleared before the work, so that a capture arriving from here on queues a new run.
    frame->posted = 0;
    // Cyclic operation ended after the task was queued. The captured marks are wiped, or they
    // would make commands look freshly sent when operation starts again.
    if (self->mirroring.load(std::memory_order_acquire) == 0) {
        for (std::uint32_t k = 0; k < frame->command_count; ++k) {
            frame->commands[k].captured = 0;
        }
        return TARN_S_OK;
    }
    // Remembered for the role change: sync_on_status_changed takes over the slaves' states only if
    // the primary was really heard.
    self->followed = 1;
    const std::uint32_t cyclic = frame->cyclic->index;
    // The enabled set follows what the primary sent this time, not what the configuration holds.
    // The mark is cleared in the same pass, so a command missing from the next capture is switched
    // off then.
    for (std::uint32_t k = 0; k < frame->command_count; ++k) {
        SyncCommand& command = frame->commands[k];
        if (command.captured != 0) {
            service_call_upward(env, SVC_PIUPDATE_COMMAND_ENABLE, cyclic, frame->index, k);
            frame->cyclic->received = 1;
        } else {
            service_call_upward(env, SVC_PIUPDATE_COMMAND_DISABLE, cyclic, frame->index, k);
        }
        command.captured = 0;
    }
    std::uint32_t update = 0;
    // The number only informs the event's receiver; without it the frame is still reported, with
    // 0.
    if (TARN_FAILED(service_call_upward(env, SVC_PIUPDATE_GET_UPDATE_NUMBER, cyclic, &update))) {
        update = 0;
    }
    // The mask keeps the cyclic's number from running into the upper half of the event code.
    service_call(env, SVC_EVENTHANDLER_RAISE, kEventDoneUpdate + ((cyclic & 0xFFu) << 8), update,
                 0u, 0u);
    lock_timing(env, self, frame);
    TARN_RESULT written = service_call_upward(env, SVC_PIUPDATE_WRITE_FRAME_IMAGE, cyclic,
                                              frame->index, frame->image);
    if (TARN_SUCCEEDED(written)) {
        // The primary's outputs too: a take-over sends on what the primary sent last.
        written = service_call_upward(env, SVC_PIUPDATE_WRITE_FRAME_OUTPUTS, cyclic, frame->index,
                                      static_cast<const std::uint8_t*>(frame->image));
    }
    if (TARN_FAILED(written)) {
        service_call(env, SVC_EVENTHANDLER_RAISE, kEventWriteFailed, cyclic, frame->index,
                     static_cast<std::uint32_t>(written));
    }
    return TARN_S_OK;
}

// Answers whether the cyclic counts as mirrored since the last check. There are three ways out: a
// frame was mirrored; none was and a frame's flag is 1, which is a miss; or none was and no flag
// is 1, which passes as mirrored but gives up an armed fast switch.
TARN_RESULT sync_check_cyclic(TARN_ENV* env, void* context, std::uint32_t index,
                              std::uint8_t* mirrored)
{
    SyncWindow* self = state_of(context);
    if (mirrored == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (self == nullptr || self->cyclics == nullptr || index >= self->cyclic_count) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    SyncCyclic& cyclic = self->cyclics[index];
    if (cyclic.received != 0) {
        // Uses up the mark, so the next check needs a new frame from the primary.
        --cyclic.received;
        *mirrored = 1;
        return TARN_S_OK;
    }
    for (std::uint32_t j = 0; j < cyclic.frame_count; ++j) {
        std::uint8_t flag = 0;
        if (TARN_SUCCEEDED(
                service_call_upward(env, SVC_PIUPDATE_GET_FRAME_FLAG, index, j, &flag)) &&
            flag == 1) {
            // A miss is what prompts the look at the secondary timeout; the event follows with the
            // cyclic's number.
            service_call(env, SVC_REDUNDANCY_CHECK_SECONDARY_TIMEOUT);
            service_call(env, SVC_EVENTHANDLER_RAISE, kEventMissed, index, 0u, 0u);
            *mirrored = 0;
            return TARN_S_OK;
        }
    }
    *mirrored = 1;
    disarm(env, self, self->lock.armed ? FastSwitchCall::disarm : FastSwitchCall::none);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The primary's state writes (WORK)

TARN_RESULT state_write(TARN_ENV* env, SyncWindow* self, std::uintptr_t argument,
                        bool by_position)
{
    // Shared by both kinds of state write; the argument is the slave's number. It runs on WORK and
    // so asks for the role itself instead of using the flag kept for RT's captures.
    if (self == nullptr || self->slaves == nullptr || argument >= self->slave_count ||
        self->mirroring.load(std::memory_order_acquire) == 0 || !secondary(env)) {
        return TARN_S_OK;
    }
    const SyncSlave& slave = self->slaves[argument];
    TARN_MSG_POOL* pool = by_position ? slave.by_position : slave.by_address;
    const std::uint8_t* payload = nullptr;
    if (TARN_SUCCEEDED(service_call(env, SVC_MSGPOOL_PEEK_MESSAGE, pool, &payload,
                                    static_cast<std::uint16_t*>(nullptr),
                                    static_cast<const std::uint8_t**>(nullptr),
                                    static_cast<std::uint64_t*>(nullptr)))) {
        // The pool holds its window alone, from AL Control on, wherever the write began: the
        // byte is read from what was captured and from nowhere before it.
        std::uint8_t control = 0;
        if (tarn::syncwindow::al_control_byte(tarn::syncwindow::kAlControlRegister, payload,
                                              kAlControlLength, &control) &&
            slave.fixed_address != 0) {
            // The low four bits hold the requested state, and bit 4 is the error acknowledge. A
            // captured 0x12 sets state 2. A slave without a station address is left out here, but
            // its write still moves the window.
            service_call(env, SVC_SLAVE_SET_CURRENT_STATE, slave.fixed_address,
                         std::uint32_t{control & 0x0Fu});
        }
    }
    // Posted even when the payload could not be read, because the kind of addressing alone decides
    // between suspending and resuming. The node takes the change to RT, where the lock lives.
    TARN_TASK_NODE* node = by_position ? self->suspend_node : self->resume_node;
    if (node != nullptr) {
        service_call(env, SVC_TASK_POST_NODE, node);
    }
    return TARN_S_OK;
}

TARN_RESULT sync_on_state_write(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    return state_write(env, state_of(context), argument, false);
}

TARN_RESULT sync_on_state_write_by_position(TARN_RESULT, TARN_ENV* env, void* context,
                                            std::uintptr_t argument)
{
    return state_write(env, state_of(context), argument, true);
}

// ---------------------------------------------------------------------------------------------
// Cyclic operation, suspension and the role (RT; the hooks in the master environment)

TARN_RESULT sync_set_cyclic_stopped(TARN_RESULT, TARN_ENV* env, void* context,
                                    std::uintptr_t argument)
{
    // One handler for both directions: argument zero starts, anything else stops. The lock is told
    // first and may withdraw the fast switch.
    SyncWindow* self = state_of(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    disarm(env, self, self->lock.on_cyclic(argument != 0, self->in_window, self->cyclic_count));
    if (argument == 0) {
        // The role is read at the start because status events report changes only, and the master
        // may have become secondary long before.
        self->secondary.store(secondary(env) ? std::uint8_t{1} : std::uint8_t{0},
                              std::memory_order_relaxed);
    }
    // Stored last and with release order: whoever sees mirroring on with an acquiring load also
    // sees the role stored above.
    self->mirroring.store(argument == 0 ? 1 : 0, std::memory_order_release);
    return TARN_S_OK;
}

TARN_RESULT sync_set_suspended(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    // Suspension touches the lock alone. Captures are still mirrored and still correct the send
    // time while it lasts; what is held back is the fast switch.
    SyncWindow* self = state_of(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    disarm(env, self, self->lock.on_state_write(argument != 0));
    return TARN_S_OK;
}

TARN_RESULT sync_on_take_over(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t)
{
    // Posted by sync_on_status_changed, which runs on RT, so that the slaves' states are taken
    // over on WORK.
    return service_call(env, SVC_SLAVE_TAKE_OVER_STATES);
}

TARN_RESULT sync_on_become_secondary(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t)
{
    // The command states are read anew on entering the secondary role, because from then on
    // sync_on_frame switches commands on and off. The result is not passed on.
    service_call_upward(env, SVC_PIUPDATE_REFRESH_COMMAND_STATES);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Recovery runs (WORK)

TARN_RESULT release_own(TARN_ENV* env, std::uintptr_t request)
{
    // Completion callback of the window's recovery request, with the request itself as argument.
    // Completing it therefore also releases it, and nobody else has to.
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(request));
}

// The window takes part in every recovery run: its request takes the run's place, and completes
// when the part before it has ended (at once when there is none). A run that starts while the
// window still waits in the one before is left as it is.
TARN_RESULT sync_on_autorecovery_start(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST** run)
{
    if (run == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    SyncWindow* self = state_of(context);
    if (self == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (self->recovery_request != nullptr) {
        return TARN_S_OK;
    }
    TARN_ASYNC_REQUEST* record = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    // What the run gets is this completion, not the record. Until it is set up the record has to
    // be released by hand on failure, as below.
    TARN_ASYNC_REQUEST* own = nullptr;
    result = asyncreq_set_completion(record, release_own, reinterpret_cast<std::uintptr_t>(record),
                                     &own);
    if (TARN_FAILED(result)) {
        service_call(env, SVC_ASYNCREQ_RELEASE, record);
        return result;
    }
    // What *run holds decides the case: null means no earlier part to wait for, and the window's
    // share is completed straight away.
    TARN_ASYNC_REQUEST* before = *run;
    if (before == nullptr) {
        *run = own;
        asyncreq_complete(env, own, TARN_S_OK);
        return TARN_S_PENDING;
    }
    // Both fields are set before the task is attached, since sync_autorecovery_done reads them and
    // may be queued as soon as the earlier request is finished.
    self->recovery_request = own;
    self->recovery_before = before;
    result = service_call(env, SVC_ASYNCREQ_ADD_TASK, before, &kAutorecoveryDoneDesc,
                          reinterpret_cast<std::uintptr_t>(self));
    // Puts the window back as it was. *run has not been changed yet, so the run keeps its earlier
    // request.
    if (TARN_FAILED(result)) {
        self->recovery_request = nullptr;
        self->recovery_before = nullptr;
        service_call(env, SVC_ASYNCREQ_RELEASE, record);
        return result;
    }
    *run = own;
    return TARN_S_PENDING;
}

// The earlier part's request is the window's to let go of, as every part of a run lets go of the
// request it took the place of; its failure becomes the window's.
TARN_RESULT sync_autorecovery_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* self = reinterpret_cast<SyncWindow*>(argument);
    TARN_ASYNC_REQUEST* before = self->recovery_before;
    TARN_ASYNC_REQUEST* own = self->recovery_request;
    // Cleared before the window's own request is completed: a new recovery run that follows from
    // the completion finds the window free and can include it again.
    self->recovery_before = nullptr;
    self->recovery_request = nullptr;
    TARN_RESULT result = TARN_S_OK;
    if (before != nullptr) {
        // Read before the release, after which the request may no longer be touched.
        asyncreq_get_result(before, &result);
        service_call(env, SVC_ASYNCREQ_RELEASE, before);
    }
    if (own != nullptr) {
        // Success codes are flattened to TARN_S_OK, while a failure of the earlier part is handed
        // on unchanged.
        asyncreq_complete(env, own, TARN_FAILED(result) ? result : TARN_S_OK);
    }
    return TARN_S_OK;
}

TARN_RESULT sync_on_status_changed(TARN_ENV* env, void* context, std::uint32_t old_status,
                                   std::uint32_t new_status)
{
    SyncWindow* self = state_of(context);
    // The exclusive or leaves the bits that changed. From 0x80000004 to 0x00000004 leaves
    // 0x80000000, a role change; from 0x80000004 to 0x80000002 leaves 0x00000006, and the event is
    // ignored.
    if (self == nullptr || ((old_status ^ new_status) & kSecondary) == 0) {
        return TARN_S_OK;
    }
    // Stored before anything else, so that datagram tasks which run after this event already go by
    // the new role.
    self->secondary.store((new_status & kSecondary) != 0 ? std::uint8_t{1} : std::uint8_t{0},
                          std::memory_order_relaxed);
    // What was learnt about the primary's timing does not carry over to another role, so the lock
    // starts afresh.
    disarm(env, self, self->lock.on_role_change());
    // A master that leaves the secondary role without having mirrored a frame has no running
    // segment to carry on, and leaves the slaves' states alone.
    if ((new_status & kSecondary) == 0 && self->followed != 0) {
        // A primary ran the segment: this master goes on with it as it stands.
        service_call(env, SVC_TASK_POST, &kTakeOverDesc, std::uintptr_t{0}, TARN_EXECUTOR_WORK);
    }
    // Reset on changes in both directions, after it has been used above. Each spell as secondary
    // has to hear the primary for itself.
    self->followed = 0;
    if ((new_status & kSecondary) != 0) {
        service_call(env, SVC_TASK_POST, &kBecomeSecondaryDesc, std::uintptr_t{0},
                     TARN_EXECUTOR_RT);
    }
    return TARN_S_OK;
}

// Stores the cycle time before posting to RT, because timing corrections need it as soon as
// mirroring is on. If the cycle time cannot be had, the start fails and mirroring stays off.
TARN_RESULT sync_on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                 TARN_ASYNC_REQUEST**)
{
    SyncWindow* self = state_of(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    std::uint64_t cycle = 0;
    const TARN_RESULT result = service_call(env, SVC_MASTER_GET_CYCLE_TIME, &cycle);
    if (TARN_FAILED(result)) {
        return result;
    }
    self->cycle_time.store(cycle, std::memory_order_relaxed);
    // Argument zero means started, despite the descriptor's name.
    return service_call(env, SVC_TASK_POST, &kCyclicStoppedDesc, std::uintptr_t{0},
                        TARN_EXECUTOR_RT);
}

TARN_RESULT sync_on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                TARN_ASYNC_REQUEST**)
{
    SyncWindow* self = state_of(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    self->cycle_time.store(0, std::memory_order_relaxed);
    // The pointer only stands for a non-zero argument, which means stopped. The RT handler finds
    // the state through its context.
    return service_call(env, SVC_TASK_POST, &kCyclicStoppedDesc,
                        reinterpret_cast<std::uintptr_t>(self), TARN_EXECUTOR_RT);
}

} // namespace

// Records just the hook that waits for all modules. Whether redundancy is enabled cannot be
// decided here, as the service that answers it may not be registered yet.
TARN_RESULT syncwindow_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_SYNCWINDOW, kEntryRegistrations,
                                  std::size(kEntryRegistrations));
}
