// Transition module: passes, their steps and the slaves' jobs (transition.h). Everything here runs
// on the work executor, one task after the other.
#include "master/ready/master_ready_services.h"
#include "master/status/masterstatus_services.h"
#include "process/update/piupdate_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "topology/transition/transition.h"

#include <atomic>

namespace {

// Moves the slaves toward their requested states one pass at a time. start_pass refreshes the
// states, a posted task selects the slaves that may move, and run_step takes them through the
// steps of their table cells. A step makes one job per slave, and run_job walks each job until
// commands are in flight; callbacks and tasks then resume from the stored phase, stage and cursor.
// jobs_running counts the open jobs, and the last to finish moves the step on. pass_running admits
// one pass at a time, and complete_pass ends it by completing pass_request.
constexpr TARN_TASK_DESC kPassAfterDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                           SVC_TRANSITION_TASK_PASS_AFTER.id};
constexpr TARN_TASK_DESC kSelectDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_TRANSITION_TASK_SELECT.id};
constexpr TARN_TASK_DESC kRunStepDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_TRANSITION_TASK_RUN_STEP.id};
constexpr TARN_TASK_DESC kRunJobDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_TRANSITION_TASK_RUN_JOB.id};
constexpr TARN_TASK_DESC kJobContinueDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                             SVC_TRANSITION_TASK_JOB_CONTINUE.id};

// A transition is one bit of a mask, so a set of transitions can be tested with a single AND, as
// out_of_init does.
constexpr std::uint32_t kMaskIB = 0x0004;
constexpr std::uint32_t kMaskII = 0x0008;
constexpr std::uint32_t kMaskIP = 0x0010;
constexpr std::uint32_t kStateInit = 1;
constexpr std::uint8_t kLockAttempts = TARN_TRANSITION_LOCK_ATTEMPTS;
constexpr std::uint8_t kLockGroup = TARN_TRANSITION_LOCK_GROUP_WAIT;

// Phases of a step.
constexpr std::uint32_t kPhaseMasterBefore = 1;
constexpr std::uint32_t kPhaseStartJobs = 2;
// A resting phase: run_step returns at once in it, and only jobs_running reaching zero in
// job_finished leads out of it.
constexpr std::uint32_t kPhaseJobs = 3;
constexpr std::uint32_t kPhaseMasterAfter = 4;
constexpr std::uint32_t kPhaseFinish = 5;

// Stages of a job.
constexpr std::uint8_t kStageMasterBefore = 0;
// The two ESC stages exclude each other for a given mask: a job walks through both, but queues its
// ESC commands in just one of them, before or after the mailbox stage.
constexpr std::uint8_t kStageEscFirst = 1;
constexpr std::uint8_t kStageMailbox = 2;
constexpr std::uint8_t kStageEscAfter = 3;
constexpr std::uint8_t kStageMasterAfter = 4;
constexpr std::uint8_t kStageDone = 5;

// The task argument loses its type here and the task casts it back unchecked. kPassAfterDesc,
// kSelectDesc and kRunStepDesc must be given the context, kRunJobDesc and kJobContinueDesc a job;
// a mix-up would compile and then read the wrong structure.
std::uintptr_t word_of(const void* pointer)
{
    return reinterpret_cast<std::uintptr_t>(pointer);
}

bool active(TARN_TRANSITION_CONTEXT* self)
{
    // The field is a plain byte, so the atomic access is made here. The acquire order lets this
    // thread see what was written before the flag, provided that the writer stores it with
    // release.
    return std::atomic_ref<std::uint8_t>(self->active).load(std::memory_order_acquire) != 0;
}

// The table order N < B < I < P < S < O; another value ranks above them all.
std::uint32_t order(std::uint32_t state)
{
    return transition_state_index(state);
}

// Compares table ranks, not the state numbers: from 1 to 3 the number grows, but B ranks below I,
// so this is a downward move, while 1 to 2 goes up.
bool goes_up(const TARN_SLAVE_TRANSITION& slave)
{
    return order(slave.next) > order(slave.current);
}

bool out_of_init(std::uint32_t mask)
{
    return (mask & (kMaskIB | kMaskII | kMaskIP)) != 0;
}

// The first failure wins. Later errors, often mere consequences such as an abort, do not replace
// the cause, and a success never clears a stored failure.
void keep_error(TARN_RESULT* kept, TARN_RESULT result)
{
    if (TARN_FAILED(result) && !TARN_FAILED(*kept)) {
        *kept = result;
    }
}

TARN_RESULT post_local(TARN_ENV* env, const TARN_TASK_DESC* desc, std::uintptr_t argument)
{
    return service_call(env, SVC_TASK_POST_LOCAL, desc, argument);
}

void run_step(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self);
void run_job(TARN_ENV* env, TARN_TRANSITION_JOB* job);
void steps_done(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self, TARN_RESULT result);

// ---------------------------------------------------------------------------------------------
// The end of a pass

void complete_pass(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self, TARN_RESULT result)
{
    // The request is taken out of the context and pass_running cleared before the completion, so
    // code that the completion runs finds no pass under way and could start a new one. The unload
    // call comes last because nothing here may use the context after it.
    TARN_ASYNC_REQUEST* pass = self->pass_request;
    self->pass_request = nullptr;
    self->pass_running = 0;
    if (pass != nullptr) {
        asyncreq_complete(env, pass, result);
    }
    transition_unload_after_pass(env, self);
}

// The master's state from the included slaves' current states: R when a slave is in it, else the
// lowest state above R, else the highest below it (B < I < P < S < O, then N and any other).
std::uint8_t master_state(const TARN_TRANSITION_CONTEXT* self)
{
    // State numbers do not sort by height, since 3 lies below 1, hence this ranking. It differs
    // from the table order in one point: an unknown state or N ranks highest here.
    auto rank = [](std::uint32_t state) -> std::uint32_t {
        switch (state) {
        case 3:
            return 0;
        case 1:
            return 1;
        case 2:
            return 2;
        case 4:
            return 3;
        case 8:
            return 4;
        default:
            return 5;
        }
    };
    // With 4 requested and slaves in 2 and 8, no slave matches; 8 outranks 4 and becomes the state
    // above, so the result is 8. With 8 requested and slaves in 2 and 4, none lies above, and the
    // highest, 4, is returned.
    const std::uint32_t requested = self->master_requested;
    bool any = false;
    bool above_found = false;
    std::uint32_t above = 0;
    std::uint32_t highest = 0;
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        const TARN_SLAVE_TRANSITION& slave = self->slaves[i];
        if (slave.excluded != 0) {
            continue;
        }
        if (slave.current == requested) {
            return static_cast<std::uint8_t>(requested);
        }
        // The first state found above the request is taken as it is, because above holds no real
        // state until above_found is set. After that only a lower rank replaces it.
        if (rank(slave.current) > rank(requested) &&
            (!above_found || rank(slave.current) < rank(above))) {
            above = slave.current;
            above_found = true;
        }
        if (!any || rank(slave.current) > rank(highest)) {
            highest = slave.current;
        }
        any = true;
    }
    // With no slave configured, or all of them excluded from the pass, the master counts as being
    // in INIT.
    if (!any) {
        return 1;
    }
    return static_cast<std::uint8_t>(above_found ? above : highest);
}

void set_bus_status(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self, std::uint32_t status)
{
    // Only a change is written, so passes with the same outcome do not write the status again.
    if (status != self->bus_status) {
        self->bus_status = status;
        transition_write_bus_status(env, self, status);
    }
}

// Bit 31 of the master status marks the role. A failed status read counts as not being the
// secondary, so a master without that service runs its passes in full.
bool secondary_role(TARN_ENV* env)
{
    std::uint32_t status = 0;
    return TARN_SUCCEEDED(service_call(env, SVC_MASTERSTATUS_PEEK, &status,
                                       static_cast<TARN_RESULT*>(nullptr))) &&
           (status & 0x80000000u) != 0;
}

// Whether the bus is as configured and requested: every configured slave other than a hot-plug
// one on the bus, none showing an AL status error, each in the state requested of it.
bool bus_as_requested(TARN_ENV* env, const TARN_TRANSITION_CONTEXT* self)
{
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        const TARN_SLAVE_TRANSITION& slave = self->slaves[i];
        if (slave.excluded != 0) {
            // The flag starts at 0, so a query that fails without writing it leaves the slave
            // counted as a required one that is missing from the bus.
            std::uint8_t hotplug = 0;
            service_call(env, SVC_SLAVE_GET_HOTPLUG_FLAG, static_cast<std::uint16_t>(i), &hotplug);
            if (hotplug == 0) {
                return false;
            }
            continue;
        }
        // slave.requested already holds the master's state for a slave that follows the master, so
        // this one comparison covers both kinds of slave.
        if ((slave.al_error & TARN_TRANSITION_AL_ERROR_SHOWN) != 0 ||
            slave.current != slave.requested) {
            return false;
        }
    }
    return true;
}

void finish_pass(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self)
{
    // The master state, the bus status and the event all go out before the pass request is
    // completed, so whoever waits on that request finds them up to date.
    transition_write_master_state(env, self, master_state(self));
    // The secondary of a redundant pair moves nobody: only its passes' results count there.
    const bool failed =
        TARN_FAILED(self->pass_result) || (!secondary_role(env) && !bus_as_requested(env, self));
    // Status 1 does not need a failed pass: a pass in which every command succeeded still sets it
    // while a slave is short of its requested state, for instance after the first of several
    // transitions.
    set_bus_status(env, self, failed ? 1u : 0u);
    if (TARN_FAILED(self->pass_result)) {
        transition_raise(env, 0x102D0002, self->pass_result);
    } else {
        transition_raise(env, 0x402D0003);
    }
    complete_pass(env, self, self->pass_result);
}

// ---------------------------------------------------------------------------------------------
// States and selection

TARN_RESULT refresh_states(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self)
{
    // Rebuilds the per-slave data that selection works on, in a fixed order: the states are read
    // first, next is derived from them, then the lock bits are updated from next. A failed read
    // ends the refresh at once, leaving the slaves behind it with their old values.
    std::uint8_t requested = 0;
    TARN_RESULT result = transition_read_requested(env, self, &requested);
    if (TARN_FAILED(result)) {
        return result;
    }
    // 0 is the variable before anybody asked for a state: nothing requested, nothing wrong.
    if (requested != 0 && requested != TARN_TRANSITION_INVALID_STATE) {
        // master_requested changes only for a usable request. On 0 or an invalid value the request
        // of an earlier pass stays in force.
        self->master_requested = requested;
    } else if (requested != 0) {
        transition_raise(env, 0x102D0005, requested);
    }
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        TARN_SLAVE_TRANSITION& slave = self->slaves[i];
        // Reset before the exclusion test, so that an excluded slave does not carry a selection or
        // a step count over from the previous pass.
        slave.step = 0;
        slave.selected = 0;
        if (slave.excluded != 0) {
            continue;
        }
        const std::uint16_t address = slave.fixed_address;
        std::uint32_t value = 0;
        result = service_call(env, SVC_SLAVE_GET_ONLINE_STATE, address, &value);
        if (TARN_FAILED(result)) {
            return result;
        }
        // The low four bits are the state itself, and the error bit is tested separately. The
        // SHOWN bit is added by OR, so other al_error bits survive for as long as the error stays.
        slave.online = value & 0xF;
        if ((value & TARN_SLAVE_AL_ERROR) != 0) {
            slave.al_error |= TARN_TRANSITION_AL_ERROR_SHOWN;
        } else {
            slave.al_error = 0; // a new error is reported again
        }
        result = service_call(env, SVC_SLAVE_GET_CURRENT_STATE, address, &value);
        if (TARN_FAILED(result)) {
            return result;
        }
        slave.current = value & 0xF;
        result = service_call(env, SVC_SLAVE_GET_REQUESTED_STATE, address, &value);
        if (TARN_FAILED(result)) {
            return result;
        }
        // An unusable request is reported and the slave keeps its earlier one. Otherwise a 0 is
        // stored, and the next test replaces it with the master's current request, so a following
        // slave picks up a change of the master in every pass.
        if (value == TARN_TRANSITION_INVALID_STATE ||
            (value == 0 && self->disable_slave_follow_state != 0)) {
            transition_raise(env, 0x102D0006, address, value);
        } else {
            slave.requested = value;
        }
        if (slave.requested == 0) {
            slave.requested = self->master_requested; // the slave follows the master
        }
        slave.next =
            transition_table_next(self->table, slave.online, slave.current, slave.requested);
        const std::uint32_t transition = transition_mask_of(transition_state_letter(slave.current),
                                                            transition_state_letter(slave.next));
        // The attempts lock lasts only while nothing has changed: the pending transition is the
        // one that failed, and both the online and the requested state equal those of the last
        // pass. A difference in any of them gives the slave another try.
        if (slave.failed_transition != transition || slave.online != slave.previous_online ||
            slave.requested != slave.previous_requested) {
            slave.lock &= static_cast<std::uint8_t>(~kLockAttempts);
        }
        slave.previous_online = slave.online;
        slave.previous_requested = slave.requested;
        // Subscribers get a pointer to the lock and can set bits of their own in it. Having no
        // subscriber is normal, so TARN_E_NOT_IMPLEMENTED does not fail the refresh. The lock is
        // written out afterwards, once all bits are in.
        result = service_broadcast(env, SVC_TRANSITION_QUERY_SLAVE_FLAGS, address, slave.current,
                                   slave.next, &slave.lock);
        if (TARN_FAILED(result) && result != TARN_E_NOT_IMPLEMENTED) {
            return result;
        }
        result = transition_write_lock(env, self, &slave);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    return TARN_S_OK;
}

// A group of a state is blocked while one of its included slaves has a lock bit.
bool group_blocked(const TARN_TRANSITION_CONTEXT* self, std::uint32_t state)
{
    // With group locking disabled a locked slave still does not move up itself, since candidates
    // need a lock of 0, but it no longer holds back the others in its state.
    if (self->disable_group_lock != 0) {
        return false;
    }
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        const TARN_SLAVE_TRANSITION& slave = self->slaves[i];
        if (slave.excluded == 0 && slave.current == state && slave.lock != 0) {
            return true;
        }
    }
    return false;
}

// Marks the slaves that take part in this pass. Downward moves are chosen first and one by one;
// upward moves then follow one of three policies: every candidate, each unblocked group, or only
// the lowest group while the higher ones wait.
TARN_RESULT select_slaves(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self)
{
    TARN_RESULT result = TARN_S_OK;
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        TARN_SLAVE_TRANSITION& slave = self->slaves[i];
        slave.selected = 0;
        // A slave whose attempts are used up is left out entirely, downward moves included, until
        // refresh_states lifts the lock.
        if (slave.excluded != 0 || (slave.lock & kLockAttempts) != 0) {
            continue;
        }
        // The wait bit holds for one selection only. It is removed before the groups are judged
        // again, otherwise a slave that waited once would never have a lock of 0 and could not
        // become a candidate.
        if ((slave.lock & kLockGroup) != 0) {
            slave.lock &= static_cast<std::uint8_t>(~kLockGroup);
            keep_error(&result, transition_write_lock(env, self, &slave));
        }
        // Other lock bits do not stop a downward move. The comparison uses table ranks, so a
        // change from 1 to 3 counts as downward.
        if (order(slave.next) < order(slave.current)) {
            slave.selected = 1; // downward transitions always run
            slave.step = 0;
        }
    }
    auto candidate = [](const TARN_SLAVE_TRANSITION& slave) {
        return slave.excluded == 0 && slave.lock == 0 && goes_up(slave);
    };
    if (self->disable_group_transfer != 0) {
        for (std::uint32_t i = 0; i < self->slave_count; ++i) {
            if (candidate(self->slaves[i])) {
                self->slaves[i].selected = 1;
            }
        }
    } else if (self->disable_group_wait != 0) {
        for (std::uint32_t index = 0; index < TARN_TRANSITION_STATES; ++index) {
            const std::uint32_t state = transition_index_state(index);
            if (group_blocked(self, state)) {
                continue;
            }
            for (std::uint32_t i = 0; i < self->slave_count; ++i) {
                if (candidate(self->slaves[i]) && self->slaves[i].current == state) {
                    self->slaves[i].selected = 1;
                }
            }
        }
    } else {
        // The lowest group first: the others wait with bit 0x08.
        bool found = false;
        // Example with slaves in 1, 2 and 2, all to go up and none locked: the lowest group is 1,
        // so the first slave is selected and the other two get the wait bit. The next selection
        // clears that bit and judges them again.
        std::uint32_t lowest = 0;
        for (std::uint32_t i = 0; i < self->slave_count; ++i) {
            const TARN_SLAVE_TRANSITION& slave = self->slaves[i];
            // Slaves out of attempts do not define the lowest group, so one stuck alone in state 1
            // does not hold up slaves in 2. If another slave in 1 still wants to go up, the group
            // is 1 again, and the stuck slave blocks it through group_blocked unless group locking
            // is off.
            if (slave.excluded == 0 && (slave.lock & kLockAttempts) == 0 && goes_up(slave) &&
                (!found || order(slave.current) < order(lowest))) {
                lowest = slave.current;
                found = true;
            }
        }
        if (found && !group_blocked(self, lowest)) {
            for (std::uint32_t i = 0; i < self->slave_count; ++i) {
                TARN_SLAVE_TRANSITION& slave = self->slaves[i];
                if (!candidate(slave)) {
                    continue;
                }
                if (slave.current == lowest) {
                    slave.selected = 1;
                } else {
                    slave.lock |= kLockGroup;
                    keep_error(&result, transition_write_lock(env, self, &slave));
                }
            }
        }
    }
    return result;
}

// The slave takes its new current state.
void set_current(TARN_ENV* env, TARN_SLAVE_TRANSITION* slave, std::uint32_t state,
                 const TARN_TRANSITION_TABLE* table)
{
    // The old state is saved for the broadcast before it is overwritten. Clearing selected takes
    // the slave out of the rest of the pass: although next is computed anew, create_jobs passes it
    // over, so a slave makes at most one state change per pass.
    const std::uint32_t previous = slave->current;
    slave->current = state;
    slave->next = transition_table_next(table, slave->online, state, slave->requested);
    slave->selected = 0;
    service_call(env, SVC_SLAVE_SET_CURRENT_STATE, slave->fixed_address, state);
    service_broadcast(env, SVC_TRANSITION_SLAVE_STATE_CHANGED, slave->fixed_address,
                      static_cast<std::uint8_t>(previous), static_cast<std::uint8_t>(state));
}

// The cell is looked up anew on each use from the slave's present states rather than stored in the
// job. The result may be null, which callers treat as no transition.
const TARN_TRANSITION_CELL* cell_of(TARN_TRANSITION_CONTEXT* self,
                                    const TARN_SLAVE_TRANSITION& slave)
{
    return transition_table_cell(self->table, slave.online, slave.current, slave.requested);
}

void free_jobs(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self)
{
    TARN_TRANSITION_JOB* job = self->jobs;
    while (job != nullptr) {
        // The link is read before the job is freed. The jobs hold the only links of the list, so
        // the order cannot be turned round.
        TARN_TRANSITION_JOB* next = job->next;
        env_free(env, job);
        job = next;
    }
    self->jobs = nullptr;
    self->jobs_running = 0;
}

// A step into INIT clears the slave's SyncManagers (the master's commands before the slaves do)
// before the slave leaves its state: its mailbox closes first, so that nothing reads the send
// mailbox area once it holds no packet.
void announce_init(TARN_ENV* env, const TARN_TRANSITION_JOB* job)
{
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    transition_mask_states(job->mask, &from, &to);
    // Only a real entry into INIT is announced; a step from INIT to INIT leaves the mailbox alone.
    if (to == kStateInit && from != kStateInit) {
        service_broadcast(env, SVC_TRANSITION_MAILBOX_STATE_CHANGE, job->slave->fixed_address,
                          std::uint32_t{job->slave->current}, kStateInit);
    }
}

// Jobs for the selected slaves whose cell has a step left; the others take their next state at
// once. 0x8001 when a job cannot be made (the jobs made so far are withdrawn).
TARN_RESULT create_jobs(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self, std::uint32_t* created)
{
    *created = 0;
    // The list must be empty on entry, because the first job is written straight over self->jobs.
    // Appending at the tail keeps the jobs in slave order.
    TARN_TRANSITION_JOB** tail = &self->jobs;
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        TARN_SLAVE_TRANSITION& slave = self->slaves[i];
        if (slave.selected == 0) {
            continue;
        }
        const TARN_TRANSITION_CELL* cell = cell_of(self, slave);
        // Without a cell the slave's next state is its current one, so set_current below merely
        // confirms the state and ends the slave's part in the pass.
        const std::uint32_t next = cell != nullptr ? cell->next : slave.current;
        service_call(env, SVC_SLAVE_SET_NEXT_STATE, slave.fixed_address, next);
        const std::uint32_t step = slave.step >= 0 ? static_cast<std::uint32_t>(slave.step) : 0u;
        // slave.step counts the steps done, and a step of 0 ends the cell's list. A cell with a
        // single step gives a job at step 0; one whose first entry is already 0 changes the state
        // without sending anything.
        if (cell == nullptr || step >= TARN_TRANSITION_STEPS || cell->steps[step] == 0) {
            set_current(env, &slave, next, self->table);
            continue;
        }
        TARN_TRANSITION_JOB* job = nullptr;
        // fail_job_after limits the jobs of a step: with 2, the third slave gets none and the call
        // ends as if memory had run out. It thus has to be at least the number of jobs a step
        // needs.
        if (*created < self->fail_job_after) {
            job = static_cast<TARN_TRANSITION_JOB*>(
                env_alloc_zeroed(env, sizeof(TARN_TRANSITION_JOB)));
        }
        if (job == nullptr) {
            free_jobs(env, self);
            *created = 0;
            return TARN_E_NO_MEMORY;
        }
        job->context = self;
        job->slave = &slave;
        job->mask = cell->steps[step];
        slave.step_result = TARN_S_OK;
        announce_init(env, job);
        *tail = job;
        tail = &job->next;
        ++*created;
    }
    return TARN_S_OK;
}

// Master mode: every slave of the configuration has a job and all select the same cell; the
// master init commands then go once for all of them.
void check_master_mode(TARN_TRANSITION_CONTEXT* self, std::uint32_t jobs)
{
    self->master_mode = 0;
    // An excluded or unselected slave has no job, so with three slaves configured and two jobs the
    // commands go per slave. The test for 0 also guards the access to the first job below.
    if (jobs == 0 || jobs != self->slave_count) {
        return;
    }
    const TARN_SLAVE_TRANSITION* first = self->jobs->slave;
    for (const TARN_TRANSITION_JOB* job = self->jobs; job != nullptr; job = job->next) {
        const TARN_SLAVE_TRANSITION* slave = job->slave;
        if (slave->online != first->online || slave->current != first->current ||
            slave->requested != first->requested || job->mask != self->jobs->mask) {
            return;
        }
    }
    self->master_mode = 1;
}

void finish_slave_step(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self, TARN_TRANSITION_JOB* job,
                       TARN_RESULT result)
{
    // A job is settled once. job_finished, the finish phase and steps_done may all come by with
    // the same job, and without this mark the step would be counted twice.
    if (job->retired != 0) {
        return;
    }
    job->retired = 1;
    TARN_SLAVE_TRANSITION& slave = *job->slave;
    const TARN_TRANSITION_CELL* cell = cell_of(self, slave);
    if (TARN_SUCCEEDED(result) && cell != nullptr) {
        ++slave.step;
        const auto step = static_cast<std::uint32_t>(slave.step);
        // The state changes only after the cell's last step. Before that just slave.step has
        // moved, selected stays set, and create_jobs makes the job for the following step.
        if (step >= TARN_TRANSITION_STEPS || cell->steps[step] == 0) {
            slave.failed_attempts = 0;
            slave.failed_transition = 0;
            slave.lock &= static_cast<std::uint8_t>(~kLockAttempts);
            transition_write_lock(env, self, &slave);
            set_current(env, &slave, cell->next, self->table);
        }
        return;
    }
    // The announced next state is taken back to the current one, and clearing selected keeps the
    // slave out of the pass's remaining steps. The other slaves go on.
    service_call(env, SVC_SLAVE_SET_NEXT_STATE, slave.fixed_address, slave.current);
    slave.selected = 0;
    // With a limit of 0 failures are not counted and the slave is tried in every pass. With a
    // limit of 3 the third failure sets the lock, and failed_transition records what failed so
    // that refresh_states can tell when something else is pending.
    if (self->slave_transition_attempts != 0) {
        ++slave.failed_attempts;
        if (slave.failed_attempts >= self->slave_transition_attempts) {
            slave.lock |= kLockAttempts;
            slave.failed_transition = transition_mask_of(
                transition_state_letter(slave.current),
                transition_state_letter(cell != nullptr ? cell->next : slave.current));
            transition_write_lock(env, self, &slave);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Starting a pass

void start_pass(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self)
{
    self->pass_result = TARN_S_OK;
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        TARN_SLAVE_TRANSITION& slave = self->slaves[i];
        std::int16_t position = -1;
        const TARN_RESULT found =
            service_call(env, SVC_SLAVE_GET_POSITION, slave.fixed_address, &position,
                         static_cast<std::int16_t*>(nullptr), static_cast<std::int16_t*>(nullptr));
        // Slaves not found on the bus are excluded for the whole pass. This has to precede
        // refresh_states, which skips the state reads for them.
        slave.excluded = TARN_FAILED(found) || position == -1 ? 1 : 0;
    }
    const TARN_RESULT result = refresh_states(env, self);
    // A failed refresh ends the pass without finish_pass: with states only partly read, neither
    // the master state nor the bus status is derived from them.
    if (TARN_FAILED(result)) {
        transition_raise(env, 0x102D0001);
        complete_pass(env, self, result);
        return;
    }
    if (secondary_role(env)) {
        // The secondary of a redundant pair moves nobody.
        finish_pass(env, self);
        return;
    }
    // A nonzero result means that read-backs are in flight and the pass continues from their
    // completion. Going on here as well would post the selection twice.
    if (transition_read_back_drops(env, self) != 0) {
        return; // transition_read_backs_done goes on
    }
    transition_read_backs_done(env, self);
}

// ---------------------------------------------------------------------------------------------
// Steps

void run_step(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self)
{
    // Advances the step until it has to wait for something, then returns with the phase stored.
    // Whatever it waited for calls it again, and it takes up the same phase.
    for (;;) {
        if (self->abort != 0) {
            steps_done(env, self, TARN_E_ABORTED);
            return;
        }
        switch (self->phase) {
        case kPhaseMasterBefore:
        case kPhaseMasterAfter: {
            // Only master mode sends commands for the step as a whole. Otherwise each job sends
            // them in its own master stages, and both phases pass straight through.
            if (self->master_mode == 0) {
                self->phase = self->phase == kPhaseMasterBefore ? kPhaseStartJobs : kPhaseFinish;
                continue;
            }
            TARN_RESULT error = TARN_S_OK;
            self->batch_queued = 0;
            self->batch_finished = 0;
            // The first job's mask can stand for all of them, since master mode requires equal
            // masks. The null job marks the batch as the step's own, which is how
            // transition_batch_done tells it from a job's batch.
            const std::uint32_t queued = transition_queue_master_batch(
                env, self, nullptr, &self->next_master_command, self->jobs->mask,
                self->phase == kPhaseMasterBefore, &error);
            self->batch_queued = queued;
            if (TARN_FAILED(error)) {
                transition_raise(env, 0x102D0004, error);
                // Storing the error in pass_result also serves the case with commands in flight:
                // transition_batch_done finds it there when they return and ends the step instead
                // of sending the rest.
                keep_error(&self->pass_result, error);
                if (queued == 0) {
                    steps_done(env, self, error);
                }
                return; // the commands in flight end the step
            }
            if (queued != 0) {
                return; // transition_batch_done goes on
            }
            self->next_master_command = 0;
            self->phase = self->phase == kPhaseMasterBefore ? kPhaseStartJobs : kPhaseFinish;
            continue;
        }
        case kPhaseStartJobs: {
            self->phase = kPhaseJobs;
            self->jobs_running = 0;
            // All jobs are counted before the first is started, because each finishing job lowers
            // the count and reaching zero ends the phase.
            for (TARN_TRANSITION_JOB* job = self->jobs; job != nullptr; job = job->next) {
                ++self->jobs_running;
            }
            if (self->jobs_running == 0) {
                self->phase = kPhaseMasterAfter;
                continue;
            }
            for (TARN_TRANSITION_JOB* job = self->jobs; job != nullptr; job = job->next) {
                // If a task cannot be posted, the job runs on the spot rather than being lost,
                // since a job that never ran would leave jobs_running above zero and the pass
                // without an end.
                if (TARN_FAILED(post_local(env, &kRunJobDesc, word_of(job)))) {
                    run_job(env, job);
                }
            }
            return;
        }
        case kPhaseJobs:
            return;
        case kPhaseFinish:
        default: {
            // Every job's slave has its step's result; the next steps follow behind the
            // master's ready request.
            for (TARN_TRANSITION_JOB* job = self->jobs; job != nullptr; job = job->next) {
                // Matters in master mode, where a successful job is still open: its slave advances
                // only now, after the master's closing commands. Jobs that were settled earlier
                // are passed over.
                finish_slave_step(env, self, job, job->result);
            }
            free_jobs(env, self);
            std::uint32_t created = 0;
            const TARN_RESULT result = create_jobs(env, self, &created);
            if (TARN_FAILED(result)) {
                steps_done(env, self, result);
                return;
            }
            // No selected slave has a step left. The pass result may still hold the failure of a
            // slave that dropped out in an earlier step.
            if (created == 0) {
                steps_done(env, self, self->pass_result);
                return;
            }
            check_master_mode(self, created);
            self->next_master_command = 0;
            self->phase = kPhaseMasterBefore;
            const TARN_RESULT deferred = transition_after_ready(env, &kRunStepDesc, word_of(self));
            if (TARN_FAILED(deferred)) {
                steps_done(env, self, deferred);
            }
            return;
        }
        }
    }
}

void steps_done(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self, TARN_RESULT result)
{
    keep_error(&self->pass_result, result);
    for (TARN_TRANSITION_JOB* job = self->jobs; job != nullptr; job = job->next) {
        // An open job never counts as a success here. It takes its own error, else that of the
        // step, else TARN_E_ABORTED, so no slave moves to a new state on an unfinished step.
        finish_slave_step(env, self, job,
                          TARN_FAILED(job->result) ? job->result
                          : TARN_FAILED(result)    ? result
                                                   : TARN_E_ABORTED);
    }
    free_jobs(env, self);
    if (self->abort != 0) {
        keep_error(&self->pass_result, TARN_E_ABORTED);
    }
    finish_pass(env, self);
}

void all_jobs_done(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self)
{
    if (self->abort != 0) {
        steps_done(env, self, TARN_E_ABORTED);
        return;
    }
    // A failure matters here only in master mode; with per-slave commands the failed jobs are
    // already settled and the others have sent their closing commands.
    bool failed = false;
    for (TARN_TRANSITION_JOB* job = self->jobs; job != nullptr; job = job->next) {
        failed = failed || TARN_FAILED(job->result);
    }
    if (self->master_mode != 0 && failed) {
        // The master init commands after the slaves go per slave to those that did not fail,
        // so that a broadcast never moves a slave that failed its part.
        self->master_mode = 0;
        self->phase = kPhaseJobs;
        for (TARN_TRANSITION_JOB* job = self->jobs; job != nullptr; job = job->next) {
            if (job->retired != 0) {
                continue;
            }
            // The job is reopened just for its last stage. As master_mode is now 0, run_job sends
            // the commands per slave and job_finished settles the slave. When these jobs are done
            // this method runs again and, with the mode off, goes on to the next phase.
            job->done = 0;
            job->stage = kStageMasterAfter;
            job->cursor = 0;
            ++self->jobs_running;
            if (TARN_FAILED(transition_after_ready(env, &kRunJobDesc, word_of(job)))) {
                // The job cannot be resumed, so its count is taken back at once. Its failed result
                // is applied to the slave in the finish phase.
                --self->jobs_running;
                job->done = 1;
                job->result = TARN_E_NO_MEMORY;
            }
        }
        if (self->jobs_running != 0) {
            return;
        }
    }
    self->phase = kPhaseMasterAfter;
    self->next_master_command = 0;
    run_step(env, self);
}

void job_finished(TARN_ENV* env, TARN_TRANSITION_JOB* job, TARN_RESULT result)
{
    TARN_TRANSITION_CONTEXT* self = job->context;
    job->done = 1;
    job->result = result;
    keep_error(&self->pass_result, result);
    // A failure settles the slave at once. A success in master mode stays open, because the
    // master's commands after the slaves are still to come.
    if (TARN_FAILED(result) || self->master_mode == 0) {
        finish_slave_step(env, self, job, result);
    }
    // The count is lowered last, after the result is stored. The job must not be used after this,
    // since the last one to finish can lead to the whole list being freed.
    if (self->jobs_running > 0 && --self->jobs_running == 0) {
        all_jobs_done(env, self);
    }
}

// ---------------------------------------------------------------------------------------------
// A slave's part of a step: the master init commands before it (per slave), its own ESC init
// commands and its mailbox init commands (ESC first out of INIT, mailbox first otherwise), the
// master init commands after it (per slave).

// A command that could not be sent behind others of its batch fails the job once they are back:
// the rest of the list does not go on without it.
void fail_behind_batch(TARN_TRANSITION_JOB* job, std::uint32_t queued, TARN_RESULT error)
{
    // With nothing in flight the caller ends the job with the error itself. Otherwise the error
    // waits in job->result until transition_batch_done reads it.
    if (queued == 0 || TARN_SUCCEEDED(error)) {
        return;
    }
    keep_error(&job->result, error);
    keep_error(&job->slave->step_result, error);
}

// Runs the job's stages in a loop and returns whenever commands or a mailbox request are in
// flight. Stage and cursor stay in the job, so the next call continues behind the last command
// taken from the list.
void run_job(TARN_ENV* env, TARN_TRANSITION_JOB* job)
{
    TARN_TRANSITION_CONTEXT* self = job->context;
    const bool per_slave = self->master_mode == 0;
    const std::uint16_t address = job->slave->fixed_address;
    for (;;) {
        if (self->abort != 0) {
            job_finished(env, job, TARN_E_ABORTED);
            return;
        }
        TARN_RESULT error = TARN_S_OK;
        std::uint32_t queued = 0;
        switch (job->stage) {
        case kStageMasterBefore:
        case kStageMasterAfter: {
            const bool before = job->stage == kStageMasterBefore;
            if (per_slave) {
                job->queued = 0;
                job->finished = 0;
                queued = transition_queue_master_batch(env, self, job, &job->cursor, job->mask,
                                                       before, &error);
                job->queued = queued;
                fail_behind_batch(job, queued, error);
                // A batch can queue nothing and still stop short of the end of the list. The loop
                // then tries again from the cursor, where treating the stage as done would drop
                // the remaining commands.
                if (queued == 0 && TARN_SUCCEEDED(error) &&
                    job->cursor < self->master_commands.count) {
                    continue;
                }
            }
            if (TARN_FAILED(error) && queued == 0) {
                job_finished(env, job, error);
                return;
            }
            if (queued != 0) {
                return;
            }
            // The following stages use the same cursor for their own walk through a list, so it
            // has to start again at 0.
            job->cursor = 0;
            job->stage = before ? kStageEscFirst : kStageDone;
            continue;
        }
        case kStageEscFirst:
        case kStageEscAfter: {
            // For mask 0x10, out of INIT, the test holds in the first ESC stage and fails in the
            // second, so ESC commands precede the mailbox. For a mask with none of the three INIT
            // bits it is the other way round.
            const bool now = (job->stage == kStageEscFirst) == out_of_init(job->mask);
            if (now) {
                job->queued = 0;
                job->finished = 0;
                queued = transition_queue_slave_batch(env, self, job, &job->cursor, &error);
                job->queued = queued;
                fail_behind_batch(job, queued, error);
                if (TARN_FAILED(error) && queued == 0) {
                    job_finished(env, job, error);
                    return;
                }
                if (queued != 0) {
                    return;
                }
            }
            job->cursor = 0;
            job->stage = job->stage == kStageEscFirst ? kStageMailbox : kStageMasterAfter;
            continue;
        }
        case kStageMailbox: {
            if (job->mailbox_done == 0) {
                // The state change is announced before the mailbox init commands are asked for:
                // mask 0x04 is reported as 1 to 3 and mask 0x10 as 1 to 2.
                if ((job->mask & (kMaskIB | kMaskIP)) != 0) {
                    service_broadcast(env, SVC_TRANSITION_MAILBOX_STATE_CHANGE, address,
                                      std::uint32_t{1}, job->mask == kMaskIB ? 3u : 2u);
                }
                TARN_ASYNC_REQUEST* request = nullptr;
                service_broadcast(env, SVC_TRANSITION_MAILBOX_INIT_COMMANDS, address,
                                  static_cast<std::uint16_t>(job->mask), &request);
                // No request means that there is nothing to wait for and the job goes straight on.
                // Otherwise the job parks here, and transition_task_job_continue collects the
                // result.
                if (request != nullptr) {
                    job->mailbox_request = request;
                    const TARN_RESULT added = service_call(env, SVC_ASYNCREQ_ADD_TASK, request,
                                                           &kJobContinueDesc, word_of(job));
                    if (TARN_SUCCEEDED(added)) {
                        return;
                    }
                    job->mailbox_request = nullptr;
                    job_finished(env, job, added);
                    return;
                }
                job->mailbox_done = 1;
            }
            job->stage = kStageEscAfter;
            continue;
        }
        case kStageDone:
        default:
            job_finished(env, job, TARN_S_OK);
            return;
        }
    }
}

} // namespace

void transition_read_backs_done(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self)
{
    // The selection runs as a task of its own rather than inside the caller. If it cannot be
    // posted nothing else would continue the pass, so the pass is completed here with the error.
    const TARN_RESULT posted = post_local(env, &kSelectDesc, word_of(self));
    if (TARN_FAILED(posted)) {
        transition_raise(env, 0x102D0001);
        complete_pass(env, self, posted);
    }
}

void transition_take_online_state(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self,
                                  TARN_SLAVE_TRANSITION* slave, std::uint8_t al_status)
{
    // The slave module gets the whole byte with its error bit, while the context keeps the state
    // bits and the error mark apart, the same split that refresh_states makes.
    service_call(env, SVC_SLAVE_SET_ONLINE_STATE, slave->fixed_address, std::uint32_t{al_status});
    slave->online = al_status & 0x0Fu;
    if ((al_status & TARN_SLAVE_AL_ERROR) != 0) {
        slave->al_error |= TARN_TRANSITION_AL_ERROR_SHOWN;
    } else {
        slave->al_error = 0;
    }
    // Keeps the next refresh_states from taking this update for a change of the online state,
    // which would lift the attempts lock.
    slave->previous_online = slave->online;
    slave->next =
        transition_table_next(self->table, slave->online, slave->current, slave->requested);
    service_broadcast(env, SVC_TRANSITION_QUERY_SLAVE_FLAGS, slave->fixed_address, slave->current,
                      slave->next, &slave->lock);
    transition_write_lock(env, self, slave);
}

TARN_RESULT transition_after_ready(TARN_ENV* env, const TARN_TASK_DESC* desc,
                                   std::uintptr_t argument)
{
    // Without the process-image update no update start comes that the request would wait for.
    std::uint8_t no_update = 1;
    // The flag starts at 1, so if the query writes nothing the task is posted directly instead of
    // waiting for an update that may never start.
    env_service_is_free(env, SVC_PIUPDATE_RUN_DUE_CYCLICS.id, &no_update);
    if (no_update != 0) {
        return post_local(env, desc, argument);
    }
    TARN_ASYNC_REQUEST* ready = nullptr;
    const TARN_RESULT result = service_call(env, SVC_MASTER_READY_REQUEST, &ready);
    if (result == TARN_E_NOT_IMPLEMENTED || (TARN_SUCCEEDED(result) && ready == nullptr)) {
        return post_local(env, desc, argument);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    return service_call(env, SVC_ASYNCREQ_ADD_TASK, ready, desc, argument);
}

void transition_batch_done(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self, TARN_TRANSITION_JOB* job)
{
    if (job == nullptr) {
        // The step's master init commands.
        if (self->abort != 0) {
            steps_done(env, self, TARN_E_ABORTED);
            return;
        }
        // run_step leaves an error here when it could send only part of a batch. The commands that
        // did go out are back now, so the step can end.
        if (TARN_FAILED(self->pass_result)) {
            steps_done(env, self, self->pass_result);
            return;
        }
        const TARN_INIT_COMMAND_LIST& list = self->master_commands;
        // A command that requires a new cycle must not follow in the same one. The step resumes
        // through its task with phase and position unchanged, so it begins with exactly this
        // command.
        if (self->next_master_command < list.count &&
            list.commands[self->next_master_command].requires_ == TARN_INITCMD_REQUIRES_CYCLE) {
            const TARN_RESULT deferred = transition_after_ready(env, &kRunStepDesc, word_of(self));
            if (TARN_FAILED(deferred)) {
                steps_done(env, self, deferred);
            }
            return;
        }
        run_step(env, self);
        return;
    }
    if (self->abort != 0) {
        job_finished(env, job, TARN_E_ABORTED);
        return;
    }
    // Covers an error stored by fail_behind_batch. It is tested before next_cycle, so a failed job
    // does not wait for another cycle first.
    if (TARN_FAILED(job->result)) {
        job_finished(env, job, job->result);
        return;
    }
    if (job->next_cycle != 0) {
        // Cleared before the wait, otherwise the next batch to complete would be delayed by a
        // cycle as well.
        job->next_cycle = 0;
        const TARN_RESULT deferred = transition_after_ready(env, &kRunJobDesc, word_of(job));
        if (TARN_FAILED(deferred)) {
            job_finished(env, job, deferred);
        }
        return;
    }
    run_job(env, job);
}

void transition_drop_pass(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self)
{
    // Only the jobs are freed. The pass request and the running flag are left as they are for the
    // caller to deal with.
    free_jobs(env, self);
}

TARN_RESULT transition_on_autorecovery_start(TARN_ENV* env, void* context,
                                             TARN_ASYNC_REQUEST** slot)
{
    TARN_TRANSITION_CONTEXT* self = transition_context(context);
    if (slot == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // With the module inactive or a pass already under way the caller gets TARN_S_OK and its slot
    // is untouched, so there is nothing new to wait for.
    if (self == nullptr || !active(self) || self->pass_running != 0) {
        return TARN_S_OK;
    }
    TARN_ASYNC_REQUEST* record = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Armed: what is queued behind it waits for its completion.
    TARN_ASYNC_REQUEST* pass = nullptr;
    result = asyncreq_set_completion(record, nullptr, 0, &pass);
    if (TARN_FAILED(result)) {
        service_call(env, SVC_ASYNCREQ_RELEASE, record);
        return result;
    }
    // The pass is marked as running before any of its work begins, so an abort that arrives while
    // it still waits behind an earlier request is accepted and takes effect in
    // transition_task_pass_after.
    self->pass_request = pass;
    self->pass_running = 1;
    self->pass_result = TARN_S_OK;
    self->abort = 0;
    if (*slot != nullptr) {
        // An earlier part of the recovery (the bus scan) goes first.
        self->held_request = *slot;
        *slot = pass;
        // The earlier request moves from the slot into the context, and the slot now holds the
        // pass, so the caller waits for both in sequence. If the task cannot be attached all of
        // this is undone and the caller keeps its original request.
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, self->held_request, &kPassAfterDesc,
                              word_of(self));
        if (TARN_FAILED(result)) {
            *slot = self->held_request;
            self->held_request = nullptr;
            self->pass_request = nullptr;
            self->pass_running = 0;
            service_call(env, SVC_ASYNCREQ_RELEASE, pass);
            return result;
        }
        return TARN_S_PENDING;
    }
    *slot = pass;
    // start_pass can complete the pass before it returns, for example when a state read fails.
    // TARN_S_PENDING is still right, as the outcome is delivered through the request already
    // placed in the slot.
    start_pass(env, self);
    return TARN_S_PENDING;
}

TARN_RESULT transition_task_pass_after(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* self = reinterpret_cast<TARN_TRANSITION_CONTEXT*>(argument);
    TARN_ASYNC_REQUEST* held = self->held_request;
    // The context held this request since the start. It is detached first, and its result is read
    // before the release.
    self->held_request = nullptr;
    TARN_RESULT result = TARN_S_OK;
    if (held != nullptr) {
        asyncreq_get_result(held, &result);
        service_call(env, SVC_ASYNCREQ_RELEASE, held);
    }
    if (TARN_FAILED(result)) {
        // The bus scan failed: the bus is not as configured, whatever the slaves' last states.
        set_bus_status(env, self, 1u);
        complete_pass(env, self, result);
    } else if (!active(self)) {
        // The module was deactivated while the pass waited, so the pass ends without writing a
        // master state or a bus status.
        complete_pass(env, self, TARN_E_ABORTED);
    } else if (self->abort != 0) {
        // Aborted before it began: reported as every aborted pass is.
        self->pass_result = TARN_E_ABORTED;
        finish_pass(env, self);
    } else {
        start_pass(env, self);
    }
    return TARN_S_OK;
}

TARN_RESULT transition_task_select(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* self = reinterpret_cast<TARN_TRANSITION_CONTEXT*>(argument);
    if (self->abort != 0) {
        self->pass_result = TARN_E_ABORTED;
        finish_pass(env, self);
        return TARN_S_OK;
    }
    TARN_RESULT result = select_slaves(env, self);
    // A lock that could not be written ends the pass before any slave has been sent anything, and
    // the bus status keeps its last value.
    if (TARN_FAILED(result)) {
        transition_raise(env, 0x102D0001);
        complete_pass(env, self, result);
        return TARN_S_OK;
    }
    // The slaves in error first: a standard slave takes no state request until its error is
    // acknowledged.
    if (transition_acknowledge_errors(env, self) != 0) {
        return TARN_S_OK; // transition_acks_done goes on
    }
    transition_acks_done(env, self);
    return TARN_S_OK;
}

void transition_acks_done(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self)
{
    if (self->abort != 0) {
        self->pass_result = TARN_E_ABORTED;
        finish_pass(env, self);
        return;
    }
    // With the common lock enabled a single lock bit on any included slave holds everyone, even
    // slaves selected for a downward move. The pass then ends normally with its result so far.
    if (self->enable_common_lock != 0) {
        for (std::uint32_t i = 0; i < self->slave_count; ++i) {
            if (self->slaves[i].excluded == 0 && self->slaves[i].lock != 0) {
                finish_pass(env, self);
                return;
            }
        }
    }
    std::uint32_t created = 0;
    const TARN_RESULT result = create_jobs(env, self, &created);
    if (TARN_FAILED(result)) {
        // Out of memory fails the pass: nothing was sent.
        self->pass_result = result;
        finish_pass(env, self);
        return;
    }
    // No job does not mean no change: create_jobs has already moved the slaves whose cell has no
    // step, and finish_pass reports their new states.
    if (created == 0) {
        finish_pass(env, self);
        return;
    }
    check_master_mode(self, created);
    self->next_master_command = 0;
    self->phase = kPhaseMasterBefore;
    run_step(env, self);
}

TARN_RESULT transition_task_run_step(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* self = reinterpret_cast<TARN_TRANSITION_CONTEXT*>(argument);
    if (self->abort != 0) {
        steps_done(env, self, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    run_step(env, self);
    return TARN_S_OK;
}

TARN_RESULT transition_task_run_job(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* job = reinterpret_cast<TARN_TRANSITION_JOB*>(argument);
    // The context is reached through the job, so the job must outlive its queued task. An aborted
    // job still goes through job_finished, because the step ends only when every job has been
    // counted down.
    if (job->context->abort != 0) {
        job_finished(env, job, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    run_job(env, job);
    return TARN_S_OK;
}

TARN_RESULT transition_task_job_continue(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* job = reinterpret_cast<TARN_TRANSITION_JOB*>(argument);
    TARN_RESULT result = TARN_S_OK;
    // The job held this request while it waited. The result has to be read before the release, and
    // the cleared pointer shows that nothing is outstanding.
    if (job->mailbox_request != nullptr) {
        asyncreq_get_result(job->mailbox_request, &result);
        service_call(env, SVC_ASYNCREQ_RELEASE, job->mailbox_request);
        job->mailbox_request = nullptr;
    }
    job->mailbox_done = 1;
    if (TARN_FAILED(result)) {
        // Takes back what run_job announced before the commands: for mask 0x10 the mailbox went
        // from 1 to 2 and is now reported as going from 2 to 1.
        if ((job->mask & (kMaskIB | kMaskIP)) != 0) {
            service_broadcast(env, SVC_TRANSITION_MAILBOX_STATE_CHANGE, job->slave->fixed_address,
                              job->mask == kMaskIB ? 3u : 2u, std::uint32_t{1});
        }
        job_finished(env, job, result);
        return TARN_S_OK;
    }
    if (job->context->abort != 0) {
        job_finished(env, job, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    job->stage = kStageEscAfter;
    run_job(env, job);
    return TARN_S_OK;
}

TARN_RESULT transition_on_autorecovery_abort(TARN_ENV* env, void* context)
{
    TARN_TRANSITION_CONTEXT* self = transition_context(context);
    if (self == nullptr || self->pass_running == 0) {
        return TARN_S_OK;
    }
    // Only a flag is set; the pass ends where its tasks and callbacks next test it. It is set
    // before the broadcast, so work that a subscriber completes in response already finds the
    // abort.
    self->abort = 1;
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        self->slaves[i].selected = 0;
    }
    service_broadcast(env, SVC_TRANSITION_EVT_ABORT);
    return TARN_S_OK;
}

// Compares the running pass with the states as they are now. The fresh values stay in local
// variables, since overwriting the slave's data in mid-step would change the cell its job is
// working from.
TARN_RESULT transition_on_autorecovery_check(TARN_ENV* env, void* context)
{
    TARN_TRANSITION_CONTEXT* self = transition_context(context);
    if (self == nullptr || self->pass_running == 0 || self->abort != 0 || !active(self)) {
        return TARN_S_OK;
    }
    std::uint8_t master = 0;
    TARN_RESULT result = transition_read_requested(env, self, &master);
    if (TARN_FAILED(result)) {
        return result;
    }
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        TARN_SLAVE_TRANSITION& slave = self->slaves[i];
        if (slave.selected == 0) {
            continue;
        }
        std::uint32_t online = 0;
        std::uint32_t current = 0;
        std::uint32_t requested = 0;
        result = service_call(env, SVC_SLAVE_GET_ONLINE_STATE, slave.fixed_address, &online);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_SLAVE_GET_CURRENT_STATE, slave.fixed_address, &current);
        }
        if (TARN_SUCCEEDED(result)) {
            result =
                service_call(env, SVC_SLAVE_GET_REQUESTED_STATE, slave.fixed_address, &requested);
        }
        if (TARN_FAILED(result)) {
            return result;
        }
        online &= 0xF;
        current &= 0xF;
        // A request of 0 follows the master, as in refresh_states. Without this, a following slave
        // would be looked up with state 0 and appear changed.
        const std::uint32_t effective = requested != 0 ? requested : master;
        const std::uint32_t next = transition_table_next(self->table, online, current, effective);
        // The first slave that would now head for a different state aborts the pass, and the rest
        // are not examined. A changed state that leads to the same next state does not matter.
        if (next != slave.next) {
            self->abort = 1;
            // The states are packed a byte each. Current 2, online 4, requested 8 and master 8
            // give 0x08080402; a next state that went from 4 to 8 gives 0x0804, with the old one
            // in the low byte.
            transition_raise(env, 0x202D001C, slave.fixed_address,
                             current | online << 8 | (requested & 0xFF) << 16 |
                                 std::uint32_t{master} << 24,
                             (slave.next & 0xFF) | (next & 0xFF) << 8);
            return TARN_S_OK;
        }
    }
    return TARN_S_OK;
}
