// The DC start-up (dc.h): the module's part of every auto-recovery run, which chooses the
// reference clock, detects each slave's clock width, reads the slaves' system times and offsets,
// writes new offsets (0x0920) so that every slave agrees with the reference time and sends the
// frames of the initial drift compensation; the transition hooks that hold a slave before
// SAFE-OPERATIONAL until its clock is in line, reset it when it falls back to INIT and compute
// the SYNC0 start time that the init command to 0x0990 writes.
#include "base/byteorder.h"
#include "core/memory/heap.h"
#include "dc/dc.h"
#include "master/autorecovery/autorecovery_services.h"
#include "process/update/piupdate_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "slaves/slave/slave_services.h"
#include "transport/commands/commands_services.h"

#include <atomic>
#include <cstring>

namespace {

// Every task of the run is posted to the WORK executor, so the steps that share the start-up
// record take no lock among themselves. The system time offset is also read on RT and is therefore
// stored and loaded atomically.
constexpr std::uint32_t kPriority = TARN_TASK_PRIORITY_NORMAL;
constexpr TARN_TASK_DESC kRecoveryStartDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                               SVC_DC_TASK_RECOVERY_START.id};
constexpr TARN_TASK_DESC kDetectDesc = {TARN_EXECUTOR_WORK, kPriority, 0, SVC_DC_TASK_DETECT.id};
constexpr TARN_TASK_DESC kTimesReadDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                           SVC_DC_TASK_TIMES_READ.id};
constexpr TARN_TASK_DESC kComputeDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                         SVC_DC_TASK_COMPUTE_OFFSETS.id};
constexpr TARN_TASK_DESC kOffsetWrittenDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                               SVC_DC_TASK_OFFSET_WRITTEN.id};
constexpr TARN_TASK_DESC kDriftSendDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                           SVC_DC_TASK_DRIFT_SEND.id};
constexpr TARN_TASK_DESC kDriftDoneDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                           SVC_DC_TASK_DRIFT_FRAME_DONE.id};
constexpr TARN_TASK_DESC kSync0Desc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                       SVC_DC_TASK_SYNC0_START_TIME.id};

// EtherCAT datagram types. The 32-bit address handed to the scheduler holds the register in its
// upper half. Its lower half is the station address for FPRD and FPWR, the negated bus position
// for ARMW and 0 for BWR.
constexpr std::uint8_t kFPRD = 4;
constexpr std::uint8_t kFPWR = 5;
constexpr std::uint8_t kBWR = 8;
constexpr std::uint8_t kARMW = 13;
constexpr std::uint16_t kEscFeatures = 0x0008;
constexpr std::uint16_t kSystemTime = 0x0910;
constexpr std::uint16_t kSystemTimeOffset = 0x0920;
constexpr std::uint16_t kSync0StartTime = 0x0990;
constexpr std::uint16_t kNotOnBus = 0xFFFF;
constexpr std::uint32_t kStateInit = 1;
constexpr std::uint32_t kStatePreop = 2;
constexpr std::uint32_t kStateBoot = 3;
constexpr std::uint32_t kStateSafeop = 4;
constexpr std::uint32_t kStateOp = 8;
// 0x2BC is bits 2-5, 7 and 9; 0x2BF adds bits 0 and 1. A change from one slave reference to
// another therefore keeps the synchronised and adjust bits, while taking over from the master
// (address 0) drops them as well.
constexpr std::uint32_t kSlaveReferenceReset = 0x2BC;
constexpr std::uint32_t kFullReset = 0x2BF;
// Lead of the SYNC0 start time, which has to lie in the future when the slave gets it: at a cycle
// time of 1 ms it is 100 ms ahead.
constexpr std::uint64_t kSync0StartCycles = 100;

std::uintptr_t word(const void* pointer)
{
    return reinterpret_cast<std::uintptr_t>(pointer);
}

// Means something only once TARN_DC_FLAG_WIDTH_KNOWN is set. The detection writes both bits
// together, and read_times leaves out slaves whose width is unknown.
bool wide(const TARN_DC_SLAVE* slave)
{
    return (slave->status & TARN_DC_FLAG_64BIT) != 0;
}

// A 32-bit clock delivers only the first 4 bytes. Its value is zero-extended, so times and offsets
// of both widths can be computed in 64 bits.
std::uint64_t read_time(const std::uint8_t* bytes, bool is_wide)
{
    return is_wide ? tarn::base::load_u64(bytes) : tarn::base::load_u32(bytes);
}

// The slave's position on the bus: global, and on its adapter (the ADP of position addressing is
// its negation); false when it is not on the bus.
bool position_of(TARN_ENV* env, std::uint16_t address, std::uint16_t* global,
                 std::uint16_t* on_adapter = nullptr)
{
    // Both positions start at -1, so an output that the service leaves alone counts as unknown. On
    // a false return the global position is 0xFFFF and on_adapter keeps the caller's value.
    std::int16_t g = -1;
    std::int16_t a = -1;
    const TARN_RESULT result = service_call(env, SVC_SLAVE_GET_POSITION, address, &g,
                                            static_cast<std::int16_t*>(nullptr), &a);
    if (TARN_FAILED(result) || g < 0) {
        *global = kNotOnBus;
        return false;
    }
    *global = static_cast<std::uint16_t>(g);
    // A negative adapter position means that only the global one is known, and that one is used
    // instead.
    if (on_adapter != nullptr) {
        *on_adapter = static_cast<std::uint16_t>(a < 0 ? g : a);
    }
    return true;
}

// Null when the master is the reference clock (address 0), so callers have to tell that case apart
// before they use the entry.
TARN_DC_SLAVE* reference_entry(TARN_DC_CONTEXT* self)
{
    return self->refclock_address == 0 ? nullptr : dc_find(self, self->refclock_address);
}

// Works on a half-built set too, because each pointer is tested on its own. Clearing the pointers
// and the count matters: dc_task_compute_offsets frees the reads as soon as it is done with them,
// and end_run comes here again for the same run.
void free_reads(TARN_ENV* env, TARN_DC_STARTUP& st)
{
    for (std::uint32_t i = 0; st.reads != nullptr && i < st.read_count; ++i) {
        if (st.reads[i].time_command != nullptr) {
            service_call(env, SVC_SCHEDULER_COMMAND_FREE, st.reads[i].time_command);
        }
        if (st.reads[i].offset_command != nullptr) {
            service_call(env, SVC_SCHEDULER_COMMAND_FREE, st.reads[i].offset_command);
        }
    }
    env_free(env, st.reads);
    st.reads = nullptr;
    st.read_count = 0;
    if (st.read_list != nullptr) {
        service_call(env, SVC_SCHEDULER_LIST_FREE, st.read_list);
        st.read_list = nullptr;
    }
}

void free_drift(TARN_ENV* env, TARN_DC_STARTUP& st)
{
    for (TARN_DC_DRIFT_FRAME& frame : st.drift) {
        if (frame.list != nullptr) {
            service_call(env, SVC_SCHEDULER_LIST_FREE, frame.list);
        }
        if (frame.command != nullptr) {
            service_call(env, SVC_SCHEDULER_COMMAND_FREE, frame.command);
        }
        frame = TARN_DC_DRIFT_FRAME{};
    }
}

// The single exit of a run once its start event is raised. Most early ends pass TARN_S_OK: a slave
// that could not be brought into line does not fail the recovery chain, it just keeps its
// synchronised bit clear and stays held by dc_query_slave_flags. Abort and errors of the drift
// phase are passed on as failures.
void end_run(TARN_ENV* env, TARN_DC_CONTEXT* self, TARN_RESULT result)
{
    TARN_DC_STARTUP& st = self->startup;
    free_reads(env, st);
    dc_raise(env, 0x8022001F, result);
    // running and own are cleared before the request is completed, so whatever the completion sets
    // off finds the module idle and dc_on_autorecovery_start can accept a new run.
    st.running = 0;
    TARN_ASYNC_REQUEST* own = st.own;
    st.own = nullptr;
    if (own != nullptr) {
        asyncreq_complete(env, own, result);
    }
}

// Queues one datagram alone, with the task that takes its answer.
TARN_RESULT queue_single(TARN_ENV* env, std::uint32_t address, std::uint8_t type,
                         std::uint32_t length, const std::uint8_t* write, std::uint8_t* read,
                         std::uint16_t* wkc, const TARN_TASK_DESC& done, std::uintptr_t argument,
                         TARN_COMMAND** command, TARN_ASYNC_REQUEST** transfer)
{
    *command = nullptr;
    *transfer = nullptr;
    // The transfer comes first because the done task has to hang on it before the datagram is
    // queued; otherwise the answer could arrive with nobody to take it. After a failure both
    // output pointers are null and everything made here is freed, so the caller drops only its own
    // record and does not count a datagram in flight.
    TARN_RESULT result = service_call(env, SVC_SCHEDULER_TRANSFER_CREATE, transfer);
    if (TARN_FAILED(result)) {
        *transfer = nullptr;
        return result;
    }
    result = service_call(env, SVC_SCHEDULER_COMMAND_CREATE, address, TARN_COMMAND_TYPE{type},
                          length, command);
    if (TARN_SUCCEEDED(result)) {
        if (write != nullptr) {
            service_call(env, SVC_SCHEDULER_COMMAND_SET_WRITE_BUFFER, *command, write);
        }
        if (read != nullptr) {
            service_call(env, SVC_SCHEDULER_COMMAND_SET_READ_BUFFER, *command, read);
        }
        *wkc = 0;
        // The counter was just set to 0, so a datagram that no slave handled fails the later test
        // for 1. The read buffer and the counter are looked at only in the done task; they must
        // lie in a record that lives until then, such as a probe slot or an offset write.
        service_call(env, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, *command, wkc);
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, *transfer, &done, argument);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_SCHEDULER_QUEUE, static_cast<void*>(*command), transfer);
    }
    if (TARN_FAILED(result)) {
        if (*command != nullptr) {
            service_call(env, SVC_SCHEDULER_COMMAND_FREE, *command);
            *command = nullptr;
        }
        service_call(env, SVC_SCHEDULER_TRANSFER_FREE, *transfer);
        *transfer = nullptr;
    }
    return result;
}

// The answer of a datagram queued alone; its transfer and command go.
TARN_RESULT take_single(TARN_ENV* env, TARN_COMMAND** command, TARN_ASYNC_REQUEST** transfer)
{
    // The result is fetched before the transfer is freed, since it is read from the transfer. Both
    // pointers end as null, so a second call would free nothing.
    TARN_RESULT result = TARN_S_OK;
    if (*transfer != nullptr) {
        asyncreq_get_result(*transfer, &result);
        service_call(env, SVC_SCHEDULER_TRANSFER_FREE, *transfer);
        *transfer = nullptr;
    }
    if (*command != nullptr) {
        service_call(env, SVC_SCHEDULER_COMMAND_FREE, *command);
        *command = nullptr;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// The steps

void read_times(TARN_ENV* env, TARN_DC_CONTEXT* self);

// The reference clock's offset is right: the master's view of the system time follows it.
void reference_synchronised(TARN_ENV* env, TARN_DC_CONTEXT* self)
{
    // Both callers run this before they set the slave's synchronised bit. The flag setter carries
    // the reference clock's bits over to the master's entry and switches the distribution command
    // with them, so the offset and the command's address have to be in place by then.
    TARN_DC_STARTUP& st = self->startup;
    std::atomic_ref<std::int64_t>(self->system_time_offset)
        .store(static_cast<std::int64_t>(st.offset_to_publish), std::memory_order_release);
    if (dc_mode(self) == TARN_DC_CONFIG_MASTER_DISTRIBUTES) {
        // Every slave that comes into line while the master's entry is unsynchronised leads here,
        // so the range is enabled only on the first pass. The mark is set only when the service
        // succeeds, which lets the next slave try again.
        if (self->distribution_range != nullptr && self->distribution_enabled == 0 &&
            TARN_SUCCEEDED(service_call(env, SVC_PIUPDATE_RANGE_ENABLE, self->distribution_range,
                                        std::uint8_t{14}))) {
            self->distribution_enabled = 1;
        }
    } else {
        // The cyclic ARMW reads the reference clock and writes every slave behind it.
        std::uint16_t global = 0;
        std::uint16_t on_adapter = 0;
        if (position_of(env, self->refclock_address, &global, &on_adapter)) {
            // Position addressing counts up by one at each slave, and the slave that sees 0 is the
            // one addressed. For a reference clock at adapter position 3 the low half is -3 &
            // 0xFFFF = 0xFFFD, so the whole address is 0x0910FFFD.
            const std::uint32_t address =
                std::uint32_t{kSystemTime} << 16 |
                (static_cast<std::uint32_t>(-static_cast<std::int32_t>(on_adapter)) & 0xFFFFu);
            service_call(env, SVC_PIUPDATE_REFRESH_COMMAND, self->distribution.cyclic,
                         self->distribution.frame, self->distribution.command, address);
            // The adjusting command addresses the reference clock by position as well, so it has
            // to move along when another slave becomes the reference.
            if (self->adjust.length != 0) {
                service_call(env, SVC_PIUPDATE_REFRESH_COMMAND, self->adjust.cyclic,
                             self->adjust.frame, self->adjust.command, address);
            }
        }
    }
    // Tells dc_task_offset_written that the reference was brought into line in this run and that
    // the initial drift compensation has to follow.
    st.synchronised_actions = 1;
}

void start_drift(TARN_ENV* env, TARN_DC_CONTEXT* self);

// Finds where the reads begin. With three slaves of which the first two have a current offset,
// read_index becomes 2. If no slave on the bus needs an offset, read_index stays at slave_count
// and the run ends successfully.
void after_detection(TARN_ENV* env, TARN_DC_CONTEXT* self)
{
    TARN_DC_STARTUP& st = self->startup;
    // The first slave on the bus whose offset is not current.
    st.read_index = self->slave_count;
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        std::uint16_t position = kNotOnBus;
        if ((self->slaves[i]->status & TARN_DC_FLAG_OFFSET_CURRENT) == 0 &&
            position_of(env, self->slaves[i]->station_address, &position)) {
            st.read_index = i;
            break;
        }
    }
    if (st.read_index == self->slave_count) {
        end_run(env, self, TARN_S_OK);
        return;
    }
    read_times(env, self);
}

// Issues probes of the ESC feature register from the probe index on, at most 8 at once.
void issue_probes(TARN_ENV* env, TARN_DC_CONTEXT* self)
{
    TARN_DC_STARTUP& st = self->startup;
    while (st.probe_index < self->slave_count && st.abort == 0) {
        TARN_DC_SLAVE* slave = self->slaves[st.probe_index];
        std::uint16_t position = kNotOnBus;
        // A known width is not probed again, and a slave off the bus could not answer. Both are
        // passed over by advancing the index, so the loop always moves on.
        if ((slave->status & TARN_DC_FLAG_WIDTH_KNOWN) != 0 ||
            !position_of(env, slave->station_address, &position)) {
            ++st.probe_index;
            continue;
        }
        // The position is remembered after the slave has left the bus again;
        // dc_task_recovery_start counts a slave with a remembered position among those that need a
        // run.
        slave->bus_position = position;
        TARN_DC_PROBE* probe = nullptr;
        for (TARN_DC_PROBE& candidate : st.probes) {
            if (candidate.used == 0) {
                probe = &candidate;
                break;
            }
        }
        // The index is not advanced here, so the same slave is tried again as soon as
        // dc_task_detect has released a slot.
        if (probe == nullptr) {
            return; // a completion issues the next
        }
        probe->station_address = slave->station_address;
        probe->context = self;
        const std::uint32_t address =
            std::uint32_t{kEscFeatures} << 16 | std::uint32_t{slave->station_address};
        const TARN_RESULT result =
            queue_single(env, address, kFPRD, 1, nullptr, &probe->data, &probe->wkc, kDetectDesc,
                         word(probe), &probe->command, &probe->transfer);
        // The index moves on whether or not the probe was queued. A slave whose probe failed keeps
        // an unknown width, is left out by read_times and gets its next chance in a later run.
        ++st.probe_index;
        if (TARN_FAILED(result)) {
            dc_raise(env, 0x4022002A, slave->station_address, 0, result);
            continue;
        }
        probe->used = 1;
        ++st.probes_in_flight;
    }
}

// ---------------------------------------------------------------------------------------------
// The system-time reads

bool append_read(TARN_ENV* env, TARN_DC_STARTUP& st, TARN_DC_SLAVE* slave)
{
    // The record is counted before its commands exist, so that free_reads also reaches one that
    // was only partly built. The array has slave_count + 1 places, one for each slave and one more
    // for the reference clock.
    TARN_DC_TIME_READ& record = st.reads[st.read_count++];
    record = TARN_DC_TIME_READ{};
    record.slave = slave;
    const std::uint32_t length = wide(slave) ? 8 : 4;
    TARN_RESULT result = service_call(env, SVC_SCHEDULER_COMMAND_CREATE,
                                      std::uint32_t{kSystemTime} << 16 | slave->station_address,
                                      TARN_COMMAND_TYPE{kFPRD}, length, &record.time_command);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_SCHEDULER_COMMAND_CREATE,
                              std::uint32_t{kSystemTimeOffset} << 16 | slave->station_address,
                              TARN_COMMAND_TYPE{kFPRD}, length, &record.offset_command);
    }
    if (TARN_SUCCEEDED(result)) {
        service_call(env, SVC_SCHEDULER_COMMAND_SET_READ_BUFFER, record.time_command,
                     &record.time[0]);
        service_call(env, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, record.time_command,
                     &record.time_wkc);
        service_call(env, SVC_SCHEDULER_COMMAND_SET_READ_BUFFER, record.offset_command,
                     &record.offset[0]);
        service_call(env, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, record.offset_command,
                     &record.offset_wkc);
        // Time and offset are read through the same list because dc_task_compute_offsets needs
        // both: the new offset is derived from the old one and from the time that the slave showed
        // with it.
        result = service_call(env, SVC_SCHEDULER_LIST_ADD, st.read_list, record.time_command);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_SCHEDULER_LIST_ADD, st.read_list, record.offset_command);
    }
    if (TARN_FAILED(result)) {
        dc_raise(env, 0x8022002E, slave->station_address, result);
        return false;
    }
    dc_raise(env, 0x8022002D, slave->station_address);
    return true;
}

void read_times(TARN_ENV* env, TARN_DC_CONTEXT* self)
{
    TARN_DC_STARTUP& st = self->startup;
    TARN_DC_SLAVE* reference = reference_entry(self);
    const bool armw = dc_mode(self) == TARN_DC_CONFIG_SLAVE_REFERENCE;
    for (std::uint32_t i = st.read_index; i < self->slave_count; ++i) {
        TARN_DC_SLAVE* slave = self->slaves[i];
        // Without a known width the read length cannot be chosen. A synchronised slave needs no
        // new offset and is left out, unless it is the reference clock, which is added separately
        // below.
        if ((slave->status & TARN_DC_FLAG_WIDTH_KNOWN) == 0 ||
            (slave->status & TARN_DC_FLAG_SYNCHRONISED) != 0) {
            continue;
        }
        std::uint16_t position = kNotOnBus;
        std::uint32_t state = 0;
        const bool found = position_of(env, slave->station_address, &position);
        if (TARN_FAILED(
                service_call(env, SVC_SLAVE_GET_CURRENT_STATE, slave->station_address, &state))) {
            end_run(env, self, TARN_S_OK);
            return;
        }
        // Only a slave in PRE-OPERATIONAL gets its offset set here. One in another state keeps its
        // flags and is looked at again by the next run.
        if (!found || state != kStatePreop) {
            continue;
        }
        // The array and the list are made for the first slave that qualifies, so a run without one
        // allocates nothing. env_alloc_zeroed leaves the command pointers null, which free_reads
        // relies on.
        if (st.read_list == nullptr) {
            st.reads = static_cast<TARN_DC_TIME_READ*>(
                env_alloc_zeroed(env, sizeof(TARN_DC_TIME_READ) * (self->slave_count + 1)));
            if (st.reads == nullptr ||
                TARN_FAILED(service_call(env, SVC_SCHEDULER_LIST_CREATE, &st.read_list))) {
                st.read_list = nullptr;
                end_run(env, self, TARN_S_OK);
                return;
            }
            // The reference clock has to be the first record, because reference_time and
            // dc_task_times_read take reads[0] as its answer. It is read even when it is already
            // synchronised, since its running time is what the other slaves are set to.
            if (reference != nullptr && (armw || slave == reference)) {
                std::uint32_t reference_state = 0;
                service_call(env, SVC_SLAVE_GET_CURRENT_STATE, reference->station_address,
                             &reference_state);
                // Without a usable reference reading no offset can be computed, so the run ends.
                // The reference needs a known width and must either be synchronised already or be
                // in PRE-OPERATIONAL, where its own offset can still be set.
                if ((reference->status & TARN_DC_FLAG_WIDTH_KNOWN) == 0 ||
                    ((reference->status & TARN_DC_FLAG_SYNCHRONISED) == 0 &&
                     reference_state != kStatePreop) ||
                    !append_read(env, st, reference)) {
                    end_run(env, self, TARN_S_OK);
                    return;
                }
            }
        }
        // The reference clock already has its record at index 0; a second one would compute and
        // write its offset twice.
        if (slave != reference && !append_read(env, st, slave)) {
            end_run(env, self, TARN_S_OK);
            return;
        }
    }
    if (st.read_count == 0) {
        end_run(env, self, TARN_S_OK);
        return;
    }
    TARN_RESULT result = service_call(env, SVC_SCHEDULER_TRANSFER_CREATE, &st.read_request);
    if (TARN_SUCCEEDED(result)) {
        // As in queue_single, the task is attached before the list is queued, so that no answer is
        // missed. On failure the request is freed and nulled, and end_run releases the reads.
        result =
            service_call(env, SVC_ASYNCREQ_ADD_TASK, st.read_request, &kTimesReadDesc, word(self));
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_SCHEDULER_QUEUE_CHECKED,
                                  static_cast<void*>(st.read_list), &st.read_request);
        }
        if (TARN_FAILED(result)) {
            service_call(env, SVC_SCHEDULER_TRANSFER_FREE, st.read_request);
        }
    }
    if (TARN_FAILED(result)) {
        st.read_request = nullptr;
        dc_raise(env, 0x8022002E, st.reads[0].slave->station_address, result);
        end_run(env, self, TARN_S_OK);
    }
}

// The low 32 bits of a time extended with the upper half of an earlier one; a smaller low half
// means the 32-bit time wrapped since.
std::uint64_t extend(std::uint32_t low, std::uint64_t earlier)
{
    // With an earlier time of 0x1F0000000 and a low half of 0x10000000, the low half is below
    // 0xF0000000. The clock has wrapped, the upper half goes from 1 to 2 and the result is
    // 0x210000000. An equal low half does not count as a wrap.
    std::uint64_t high = earlier >> 32;
    if (low < static_cast<std::uint32_t>(earlier)) {
        ++high;
    }
    return high << 32 | low;
}

// The reference time T of this run.
std::uint64_t reference_time(const TARN_DC_CONTEXT* self, const TARN_DC_STARTUP& st,
                             const TARN_DC_SLAVE* reference)
{
    const std::uint64_t local = st.sample.time;
    const std::uint32_t master = self->master_entry.status;
    const TARN_DC_TIME_READ& first = st.reads[0];
    const bool reference_wide = reference != nullptr && wide(reference);
    // Taken from the first record, which is the reference clock's when a slave is the reference.
    // When the master distributes the time, it is just the first slave read and the result is not
    // used.
    const std::uint64_t r = read_time(first.time, first.slave != nullptr && wide(first.slave));
    const auto r32 = static_cast<std::uint32_t>(r);
    // A 64-bit reference clock tells its whole time; only a 32-bit one needs the earlier run's
    // upper half, which is right only while less than one wrap (4.29 s) lies between the runs.
    const std::uint64_t continued = reference_wide ? r : extend(r32, st.reference_time);
    // The mask keeps the two mode bits and the two adjust bits. 0x01 is the master distributing
    // its time, 0x02 a slave reference without adjustment, 0x22 and 0x12 a slave reference with
    // the adjust-master or the adjust-terminal bit.
    switch (self->config_status & 0x33u) {
    case 0x01:
        return local;
    case 0x02:
        // Once the master's entry is synchronised, the time goes on from the reference clock's own
        // reading. For the reference this gives offset + T - time = offset, so its clock is not
        // moved while others already follow it.
        if ((master & TARN_DC_FLAG_SYNCHRONISED) != 0) {
            return continued;
        }
        if ((self->config_status & TARN_DC_CONFIG_MASTER_TIME_AS_REF) != 0) {
            return local;
        }
        // A 32-bit reference on its first run borrows the upper half of the master's local time: a
        // local time of 0x500001000 and a reading of 0x80000000 give 0x580000000.
        return reference_wide ? r : (local & 0xFFFFFFFF00000000ull) | r32;
    // With an adjusted reference clock the first run starts from the master's local time, which
    // gives the reference an offset to match. In the 0x12 case the adjust bit of the master's
    // entry is enough to go on from the reference clock.
    case 0x22:
        return (master & TARN_DC_FLAG_SYNCHRONISED) != 0 ? continued : local;
    case 0x12:
        return (master & (TARN_DC_FLAG_SYNCHRONISED | TARN_DC_FLAG_ADJUST)) != 0 ? continued
                                                                                 : local;
    default:
        return 0;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The run's start

TARN_RESULT dc_find_refclock(TARN_ENV* env, void* context, std::uint16_t* address)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (address == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    std::uint16_t minimum = kNotOnBus;
    std::uint16_t candidate = kNotOnBus;
    for (std::uint32_t i = 0; self != nullptr && i < self->slave_count; ++i) {
        TARN_DC_SLAVE* slave = self->slaves[i];
        std::uint16_t position = kNotOnBus;
        if (!position_of(env, slave->station_address, &position)) {
            // A slave that left the bus may come back as different hardware, so its clock width
            // has to be detected again.
            dc_set_flags(env, self, slave->station_address, 0, TARN_DC_FLAG_WIDTH_KNOWN);
            position = kNotOnBus;
        }
        // While minimum is still 0xFFFF each slave is taken, so with none on the bus the last one
        // wins. With positions 5, 0xFFFF, 2, 2 the candidate is first the slave at 5, then the
        // first one at 2; the second is not lower and changes nothing.
        if (position < minimum || minimum == kNotOnBus) {
            candidate = slave->station_address;
            minimum = position;
        }
    }
    // candidate keeps 0xFFFF only when the loop set nothing, as with an empty table or no context.
    if (candidate == kNotOnBus) {
        dc_raise(env, 0x1022005B);
        return TARN_E_CONFIG_VERIFICATION;
    }
    *address = candidate;
    return TARN_S_OK;
}

TARN_RESULT dc_on_autorecovery_start(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST** slot)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (slot == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Without a distribution command, or while a run is still going, the slot stays as it is and
    // the chain continues without a part of this module.
    if (self == nullptr || dc_mode(self) == 0 || self->startup.running != 0) {
        return TARN_S_OK;
    }
    TARN_DC_STARTUP& st = self->startup;
    TARN_ASYNC_REQUEST* record = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_ASYNC_REQUEST* own = nullptr;
    result = asyncreq_set_completion(record, nullptr, 0, &own);
    if (TARN_FAILED(result)) {
        service_call(env, SVC_ASYNCREQ_RELEASE, record);
        return result;
    }
    // The record is filled in before the start task is attached or posted, because that task takes
    // previous and own from it. On entry the slot holds the request of the chain's previous part;
    // on return it holds the one this run will complete.
    st.own = own;
    st.running = 1;
    st.abort = 0;
    st.previous = *slot;
    *slot = own;
    result =
        st.previous != nullptr
            ? service_call(env, SVC_ASYNCREQ_ADD_TASK, st.previous, &kRecoveryStartDesc, word(self))
            : service_call(env, SVC_TASK_POST_LOCAL, &kRecoveryStartDesc, word(self));
    // Everything is undone, including the slot, so that the caller still holds the previous part's
    // request and does not wait for one that nobody would complete.
    if (TARN_FAILED(result)) {
        *slot = st.previous;
        st.previous = nullptr;
        st.own = nullptr;
        st.running = 0;
        service_call(env, SVC_ASYNCREQ_RELEASE, own);
        return result;
    }
    return TARN_S_PENDING;
}

// Only sets a flag. The steps test it between their datagrams, so frames already on the way are
// waited for and their records stay valid until the answers have been taken.
TARN_RESULT dc_on_autorecovery_abort(TARN_ENV*, void* context)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (self != nullptr && self->startup.running != 0) {
        self->startup.abort = 1;
    }
    return TARN_S_OK;
}

TARN_RESULT dc_task_recovery_start(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    TARN_DC_STARTUP& st = self->startup;
    TARN_ASYNC_REQUEST* previous = st.previous;
    st.previous = nullptr;
    if (previous != nullptr) {
        TARN_RESULT result = TARN_S_OK;
        asyncreq_get_result(previous, &result);
        service_call(env, SVC_ASYNCREQ_RELEASE, previous);
        // A failed previous part ends this one with the same result before any slave is touched.
        // end_run is not used because the run's start event has not been raised yet.
        if (TARN_FAILED(result)) {
            st.running = 0;
            TARN_ASYNC_REQUEST* own = st.own;
            st.own = nullptr;
            asyncreq_complete(env, own, result);
            return TARN_S_OK;
        }
        st.frame_error = 0;
    }
    dc_raise(env, 0x8022001E);
    if (st.abort != 0) {
        end_run(env, self, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    // The distribution command follows the master's bit 0 (the cyclic start cleared it).
    if ((self->master_entry.status & TARN_DC_FLAG_SYNCHRONISED) == 0 &&
        self->distribution_enabled != 0 && self->distribution_range != nullptr &&
        dc_mode(self) == TARN_DC_CONFIG_SLAVE_REFERENCE &&
        TARN_SUCCEEDED(service_call(env, SVC_PIUPDATE_RANGE_DISABLE, self->distribution_range))) {
        self->distribution_enabled = 0;
    }
    // The reference clock.
    if (dc_mode(self) == TARN_DC_CONFIG_SLAVE_REFERENCE) {
        std::uint16_t found = 0;
        if (TARN_FAILED(dc_find_refclock(env, self, &found))) {
            end_run(env, self, TARN_S_OK);
            return TARN_S_OK;
        }
        if (found != self->refclock_address) {
            // The reset has to come first: both masks contain bit 7, the reference bit, so a reset
            // after dc_set_reference would take the mark from the new reference clock.
            dc_reset_flags(env, self,
                           self->refclock_address == 0 ? kFullReset : kSlaveReferenceReset);
            dc_set_reference(env, self, found);
        }
    }
    TARN_DC_SLAVE* reference = reference_entry(self);
    bool usable = self->refclock_address == 0;
    if (self->refclock_address != 0 && self->refclock_address != kNotOnBus) {
        std::uint16_t position = kNotOnBus;
        if (!position_of(env, self->refclock_address, &position)) {
            dc_raise(env, 0x10220001);
            end_run(env, self, TARN_S_OK);
            return TARN_S_OK;
        }
    }
    bool needed = false;
    bool go = false;
    for (std::uint32_t i = 0; i < self->slave_count && !go; ++i) {
        TARN_DC_SLAVE* slave = self->slaves[i];
        std::uint16_t position = kNotOnBus;
        std::uint32_t state = 0;
        const bool found = position_of(env, slave->station_address, &position);
        if (TARN_FAILED(
                service_call(env, SVC_SLAVE_GET_CURRENT_STATE, slave->station_address, &state))) {
            continue;
        }
        // A slave in INIT or BOOT cannot take part yet. One in a higher state counts when it is on
        // the bus now or was seen there by an earlier probe.
        const bool needs = (slave->status & TARN_DC_FLAG_SYNCHRONISED) == 0 &&
                           state != kStateInit && state != kStateBoot &&
                           (found || slave->bus_position != kNotOnBus);
        if (!needs) {
            continue;
        }
        needed = true;
        // The run is worthwhile only if there is something to synchronise to: the master, the
        // reference clock when it is itself waiting, or a reference that is already synchronised.
        // With the reference still in INIT and another slave in PRE-OPERATIONAL, needed is true
        // but go stays false, so the event is raised and the run ends.
        usable = usable || slave == reference ||
                 (dc_mode(self) != TARN_DC_CONFIG_MASTER_DISTRIBUTES && reference != nullptr &&
                  (reference->status & TARN_DC_FLAG_SYNCHRONISED) != 0);
        go = usable;
    }
    if (!go) {
        if (needed) {
            dc_raise(env, 0x10220001);
        }
        end_run(env, self, TARN_S_OK);
        return TARN_S_OK;
    }
    // The clock widths still unknown.
    bool detect = false;
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        std::uint16_t position = kNotOnBus;
        if ((self->slaves[i]->status & TARN_DC_FLAG_WIDTH_KNOWN) == 0 &&
            position_of(env, self->slaves[i]->station_address, &position)) {
            detect = true;
        }
    }
    if (!detect) {
        after_detection(env, self);
        return TARN_S_OK;
    }
    dc_raise(env, 0x80220028);
    st.probe_index = 0;
    st.probes_in_flight = 0;
    // Called directly with no probe, which makes it issue the first batch. If not one probe could
    // be queued, the same call goes straight on to the next step.
    return dc_task_detect(TARN_S_OK, env, context, 0);
}

TARN_RESULT dc_task_detect(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    TARN_DC_STARTUP& st = self->startup;
    auto* probe = reinterpret_cast<TARN_DC_PROBE*>(argument);
    if (probe != nullptr) {
        const TARN_RESULT result = take_single(env, &probe->command, &probe->transfer);
        // The probe is addressed to one station, so exactly one slave must have handled it. Any
        // other count leaves the slave's flags untouched and its width unknown.
        if (TARN_SUCCEEDED(result) && probe->wkc == 1) {
            // Bit 3 of the ESC feature register tells the width of the distributed clock: 0x0C
            // means 64 bits, 0x04 means 32.
            const bool is_wide = (probe->data & 0x08) != 0;
            // The mask covers both bits, so a slave found to be 32 bits wide also loses a 64-bit
            // mark from an earlier detection.
            dc_set_flags(env, self, probe->station_address,
                         TARN_DC_FLAG_WIDTH_KNOWN | (is_wide ? TARN_DC_FLAG_64BIT : 0),
                         TARN_DC_FLAG_WIDTH_KNOWN | TARN_DC_FLAG_64BIT);
            dc_raise(env, 0x4022002A, probe->station_address, is_wide ? 1 : 0, 0);
        } else {
            dc_raise(env, 0x4022002A, probe->station_address, 0,
                     TARN_FAILED(result) ? result : TARN_E_NO_CONTENT);
        }
        probe->used = 0;
        if (st.probes_in_flight > 0) {
            --st.probes_in_flight;
        }
    }
    // The released slot is refilled at once. issue_probes stops only at the end of the table, on
    // abort or with all 8 slots in use, so a count of 0 afterwards means that the whole detection
    // is over.
    issue_probes(env, self);
    if (st.probes_in_flight != 0) {
        return TARN_S_OK;
    }
    dc_raise(env, 0x80220029);
    if (st.abort != 0) {
        end_run(env, self, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    after_detection(env, self);
    return TARN_S_OK;
}

TARN_RESULT dc_task_times_read(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    TARN_DC_STARTUP& st = self->startup;
    TARN_RESULT result = TARN_S_OK;
    if (st.read_request != nullptr) {
        asyncreq_get_result(st.read_request, &result);
        service_call(env, SVC_SCHEDULER_TRANSFER_FREE, st.read_request);
        st.read_request = nullptr;
    }
    const TARN_DC_TIME_READ& first = st.reads[0];
    // When a slave is the reference, reads[0] holds its answer, and without it there is no
    // reference time for anyone. When the master distributes, no single slave is decisive and
    // dc_task_compute_offsets checks each record by itself.
    if (TARN_SUCCEEDED(result) && (dc_mode(self) == TARN_DC_CONFIG_MASTER_DISTRIBUTES ||
                                   (first.time_wkc == 1 && first.offset_wkc == 1))) {
        if (st.abort != 0) {
            end_run(env, self, TARN_E_ABORTED);
            return TARN_S_OK;
        }
        // The master's local time, sampled on RT.
        st.sample = TARN_LOCAL_TIME_READ{0, &kComputeDesc, word(self), TARN_EXECUTOR_WORK};
        result = service_call(env, SVC_SYSTIME_GET_LOCAL_TIME_ASYNC, &st.sample);
        // Pending means that kComputeDesc will carry on once the sample has been taken. An
        // immediate success means that the sample is already filled, so the next step is called
        // directly.
        if (result == TARN_S_PENDING) {
            return TARN_S_OK;
        }
        if (TARN_SUCCEEDED(result)) {
            return dc_task_compute_offsets(TARN_S_OK, env, context, word(self));
        }
    }
    dc_raise(env, 0x8022002E, first.slave->station_address, TARN_E_INVALID_WKC);
    end_run(env, self, TARN_S_OK);
    return TARN_S_OK;
}

TARN_RESULT dc_task_compute_offsets(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    TARN_DC_STARTUP& st = self->startup;
    TARN_DC_SLAVE* reference = reference_entry(self);
    const std::uint64_t t = reference_time(self, st, reference);
    // Kept beyond this run: the next one uses it as the earlier time from which a 32-bit reference
    // clock gets its upper half.
    st.reference_time = t;
    // What has to be added to the master's local time to get the system time, plus one cycle. With
    // t = 5,000,000,000, a local time of 3,000,000,000 and a cycle of 1,000,000 ns it is
    // 2,001,000,000. If t is behind the local time, the difference wraps and becomes negative when
    // it is stored as a signed value.
    st.offset_to_publish = t + self->cycle_time - st.sample.time;
    st.writes_in_flight = 0;
    st.synchronised_actions = 0;
    const bool bwr = dc_mode(self) == TARN_DC_CONFIG_MASTER_DISTRIBUTES;
    for (std::uint32_t i = 0; i < st.read_count; ++i) {
        TARN_DC_TIME_READ& record = st.reads[i];
        TARN_DC_SLAVE* slave = record.slave;
        // One silent slave does not stop the others; it keeps its flags and stays held until a
        // later run reads it.
        if (record.time_wkc != 1 || record.offset_wkc != 1) {
            dc_raise(env, 0x8022002E, slave->station_address, TARN_E_INVALID_WKC);
            continue;
        }
        dc_raise(env, 0x8022002E, slave->station_address, 0);
        const bool is_wide = wide(slave);
        const std::uint64_t offset = read_time(record.offset, is_wide);
        const std::uint64_t time = read_time(record.time, is_wide);
        // The time read already contains the old offset, so time - offset is the bare clock. With
        // offset 1000, time 5000 and t = 7000 the clock is at 4000 and the new offset is 3000,
        // which makes it show 7000.
        std::uint64_t value = offset + t - time;
        // A 32-bit slave computes modulo 2^32: offset 0, time 0x30 and t = 0x20 give 0xFFFFFFF0.
        // Without the mask the upper half of t would also make an offset that is already right
        // look different from the one read.
        if (!is_wide) {
            value &= 0xFFFFFFFFull;
        }
        slave->last_offset = value;
        // The offset does not count as current until the write is confirmed or the old value has
        // proved right. The bit is cleared in the entry itself, past the flag setter, so that the
        // master's entry is not changed along with it.
        slave->status &= ~TARN_DC_FLAG_OFFSET_CURRENT;
        if (value != offset) {
            // Each write has its own heap record, since it must outlive this call and the number
            // of writes is limited only by the slave count. dc_task_offset_written frees it.
            auto* write = static_cast<TARN_DC_OFFSET_WRITE*>(
                env_alloc_zeroed(env, sizeof(TARN_DC_OFFSET_WRITE)));
            if (write == nullptr) {
                continue;
            }
            write->slave = slave;
            write->context = self;
            // All 8 bytes are filled; the datagram of a 32-bit clock sends only the first 4, which
            // hold the low half.
            tarn::base::store_u64(write->data, value);
            const TARN_RESULT queued =
                queue_single(env, std::uint32_t{kSystemTimeOffset} << 16 | slave->station_address,
                             kFPWR, is_wide ? 8 : 4, write->data, nullptr, &write->wkc,
                             kOffsetWrittenDesc, word(write), &write->command, &write->transfer);
            if (TARN_FAILED(queued)) {
                env_free(env, write);
                continue;
            }
            dc_raise(env, 0x8022002F, slave->station_address);
            ++st.writes_in_flight;
        } else {
            // The offset was already right, so no write will be confirmed later, and the steps
            // that follow a confirmed write have to be done here.
            if ((self->master_entry.status & TARN_DC_FLAG_SYNCHRONISED) == 0 &&
                (bwr || slave == reference)) {
                reference_synchronised(env, self);
            }
            dc_set_flags(env, self, slave->station_address,
                         TARN_DC_FLAG_SYNCHRONISED | TARN_DC_FLAG_OFFSET_CURRENT,
                         TARN_DC_FLAG_SYNCHRONISED | TARN_DC_FLAG_OFFSET_CURRENT);
        }
    }
    // The reads are no longer needed: the pending writes hold their own pointer to the slave and
    // their own copy of the value.
    free_reads(env, st);
    // With nothing on the way no completion would ever continue the run, so the next step is
    // called directly, with no write to take.
    if (st.writes_in_flight == 0) {
        return dc_task_offset_written(TARN_S_OK, env, context, 0);
    }
    return TARN_S_OK;
}

TARN_RESULT dc_task_offset_written(TARN_RESULT, TARN_ENV* env, void* context,
                                   std::uintptr_t argument)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    TARN_DC_STARTUP& st = self->startup;
    auto* write = reinterpret_cast<TARN_DC_OFFSET_WRITE*>(argument);
    if (write != nullptr) {
        take_single(env, &write->command, &write->transfer); // the counter decides
        TARN_DC_SLAVE* slave = write->slave;
        const bool written = write->wkc == 1;
        if (written) {
            const bool bwr = dc_mode(self) == TARN_DC_CONFIG_MASTER_DISTRIBUTES;
            // The reference clock's own write publishes the time. When the master distributes
            // there is no such slave, and the first confirmed write does it while the master's
            // entry is not yet synchronised.
            if ((!bwr && slave == reference_entry(self)) ||
                (bwr && (self->master_entry.status & TARN_DC_FLAG_SYNCHRONISED) == 0)) {
                reference_synchronised(env, self);
            }
        }
        dc_raise(env, 0x80220030, slave->station_address, written ? 0 : TARN_E_INVALID_WKC);
        if (written) {
            dc_set_flags(env, self, slave->station_address,
                         TARN_DC_FLAG_SYNCHRONISED | TARN_DC_FLAG_OFFSET_CURRENT,
                         TARN_DC_FLAG_SYNCHRONISED | TARN_DC_FLAG_OFFSET_CURRENT);
        }
        env_free(env, write);
        if (st.writes_in_flight > 0) {
            --st.writes_in_flight;
        }
    }
    // Each completion ends here except the last, which decides for the whole run.
    if (st.writes_in_flight != 0) {
        return TARN_S_OK;
    }
    // A run that only added slaves behind a reference that was already synchronised leaves
    // synchronised_actions at 0. It ends successfully without the drift frames.
    if (st.abort != 0 || st.synchronised_actions == 0) {
        end_run(env, self, st.abort != 0 ? TARN_E_ABORTED : TARN_S_OK);
        return TARN_S_OK;
    }
    start_drift(env, self);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The initial drift compensation

namespace {

// Puts the master's local time into the datagram while its frame is built (RT).
void put_local_time(TARN_ENV* env, void* context, std::uint8_t* data, std::uint32_t, std::uint32_t)
{
    // Runs for each frame as it is built, so the datagram carries the time of sending and not that
    // of queueing. datagram_length was fixed by start_drift before the first frame was queued and
    // matches the command's buffer.
    auto* self = static_cast<TARN_DC_CONTEXT*>(context);
    std::uint64_t now = 0;
    service_call(env, SVC_SYSTIME_GET_LOCAL_TIME, &now);
    if (self->startup.datagram_length == 8) {
        tarn::base::store_u64(data, now);
    } else {
        tarn::base::store_u32(data, static_cast<std::uint32_t>(now));
    }
}

// Destroys the lists and commands, so no frame may be on the way: start_drift calls it before
// anything was sent, dc_task_drift_send only once all credits are back.
void finish_drift(TARN_ENV* env, TARN_DC_CONTEXT* self, TARN_RESULT result)
{
    free_drift(env, self->startup);
    dc_raise(env, 0x80220032);
    end_run(env, self, result);
}

void start_drift(TARN_ENV* env, TARN_DC_CONTEXT* self)
{
    TARN_DC_STARTUP& st = self->startup;
    st.drift_frames_left = TARN_DC_DRIFT_FRAMES;
    st.drift_credits = TARN_DC_DRIFT_CREDITS;
    st.frame_error = 0;
    st.result = 0;
    std::uint32_t address = std::uint32_t{kSystemTime} << 16;
    std::uint8_t type = kBWR;
    if (dc_mode(self) == TARN_DC_CONFIG_MASTER_DISTRIBUTES) {
        st.datagram_length = 8;
    } else {
        // The width comes from the master's entry, to which the flag setter carries the reference
        // clock's bits.
        st.datagram_length = (self->master_entry.status & TARN_DC_FLAG_64BIT) != 0 ? 8 : 4;
        std::uint16_t global = 0;
        std::uint16_t on_adapter = 0;
        // No drift frame exists yet, so the run ends through end_run and not through finish_drift.
        if (!position_of(env, self->refclock_address, &global, &on_adapter)) {
            end_run(env, self, TARN_S_OK);
            return;
        }
        type = kARMW;
        address |= static_cast<std::uint32_t>(-static_cast<std::int32_t>(on_adapter)) & 0xFFFFu;
    }
    // Each frame gets a command and a list of its own, which are queued again and again until the
    // drift phase is over.
    for (TARN_DC_DRIFT_FRAME& frame : st.drift) {
        frame = TARN_DC_DRIFT_FRAME{};
        frame.context = self;
        TARN_RESULT result =
            service_call(env, SVC_SCHEDULER_COMMAND_CREATE, address, TARN_COMMAND_TYPE{type},
                         st.datagram_length, &frame.command);
        if (TARN_SUCCEEDED(result)) {
            service_call(env, SVC_SCHEDULER_COMMAND_SET_PREPARE, frame.command,
                         TARN_COMMAND_CALLBACK{put_local_time}, static_cast<void*>(self));
            result = service_call(env, SVC_SCHEDULER_LIST_CREATE, &frame.list);
        }
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_SCHEDULER_LIST_ADD, frame.list, frame.command);
        }
        if (TARN_FAILED(result)) {
            if (frame.list == nullptr && frame.command != nullptr) {
                service_call(env, SVC_SCHEDULER_COMMAND_FREE, frame.command);
                frame.command = nullptr;
            }
            // The offsets are already written and the slaves marked as synchronised, so a failure
            // to prepare the drift frames does not fail the run. free_drift releases the frames
            // built so far.
            finish_drift(env, self, TARN_S_OK);
            return;
        }
    }
    // Marked before the post, so that there is at most one send task in the queue at a time.
    st.send_posted = 1;
    if (TARN_FAILED(service_call(env, SVC_TASK_POST_LOCAL, &kDriftSendDesc, word(self)))) {
        st.send_posted = 0;
        finish_drift(env, self, TARN_S_OK);
    }
}

} // namespace

TARN_RESULT dc_task_drift_send(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    TARN_DC_STARTUP& st = self->startup;
    // Cleared before anything is sent, so that a frame finishing after this pass can post the task
    // again.
    st.send_posted = 0;
    // An abort only stops new frames. The run ends further below once the frames on the way have
    // returned their credits.
    if (st.abort != 0) {
        st.drift_frames_left = 0;
        st.result = TARN_E_ABORTED;
    }
    // One pass sends every idle frame. The first pass takes the credits from 25 to 0 and the
    // frames left from 15000 to 14975; after that each returned credit pays for one more frame.
    for (TARN_DC_DRIFT_FRAME& frame : st.drift) {
        if (st.drift_credits == 0 || st.drift_frames_left == 0) {
            break;
        }
        if (frame.busy != 0) {
            continue;
        }
        TARN_RESULT result = service_call(env, SVC_SCHEDULER_TRANSFER_CREATE, &frame.transfer);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_ASYNCREQ_ADD_TASK, frame.transfer, &kDriftDoneDesc,
                                  word(&frame));
            if (TARN_SUCCEEDED(result)) {
                result = service_call(env, SVC_SCHEDULER_QUEUE_CHECKED,
                                      static_cast<void*>(frame.list), &frame.transfer);
            }
            if (TARN_FAILED(result)) {
                service_call(env, SVC_SCHEDULER_TRANSFER_FREE, frame.transfer);
            }
        }
        // No further frame is sent after an error here. The result is kept until the frames
        // already on the way have come back.
        if (TARN_FAILED(result)) {
            frame.transfer = nullptr;
            st.result = result;
            st.drift_frames_left = 0;
            break;
        }
        frame.busy = 1;
        --st.drift_credits;
        --st.drift_frames_left;
    }
    // The credits are complete only when no frame is on the way, so the lists can be destroyed
    // now. An abort or a send error takes precedence over an error that a single frame reported.
    if (st.drift_frames_left == 0 && st.drift_credits == TARN_DC_DRIFT_CREDITS) {
        finish_drift(env, self, st.result != 0 ? st.result : st.frame_error);
    }
    return TARN_S_OK;
}

TARN_RESULT dc_task_drift_frame_done(TARN_RESULT, TARN_ENV* env, void* context,
                                     std::uintptr_t argument)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    TARN_DC_STARTUP& st = self->startup;
    auto* frame = reinterpret_cast<TARN_DC_DRIFT_FRAME*>(argument);
    TARN_RESULT result = TARN_S_OK;
    // The result has to be read before the transfer is freed. The slot is idle only after that, so
    // the send task never overwrites a transfer that is still in use.
    asyncreq_get_result(frame->transfer, &result);
    const TARN_RESULT freed = service_call(env, SVC_SCHEDULER_TRANSFER_FREE, frame->transfer);
    frame->transfer = nullptr;
    frame->busy = 0;
    ++st.drift_credits;
    // A lost frame does not stop the compensation. The latest error is remembered and becomes the
    // run's result if nothing worse happens.
    if (TARN_FAILED(result)) {
        st.frame_error = result;
    } else if (TARN_FAILED(freed)) {
        st.frame_error = freed;
    }
    // Several frames may finish before the send task runs; one pass then refills all of them, so a
    // single post is enough.
    if (st.send_posted == 0) {
        st.send_posted = 1;
        if (TARN_FAILED(service_call(env, SVC_TASK_POST_LOCAL, &kDriftSendDesc, word(self)))) {
            // Taking the mark back lets the next finished frame try the post again.
            st.send_posted = 0;
        }
    }
    return TARN_S_OK;
}

void dc_startup_free(TARN_ENV* env, TARN_DC_CONTEXT* self)
{
    TARN_DC_STARTUP& st = self->startup;
    free_reads(env, st);
    free_drift(env, st);
    // An init command waits on each of these requests and would wait forever if they were just
    // dropped. The null request also makes a computation that still arrives return at once.
    for (std::uint32_t i = 0; self->slaves != nullptr && i < self->slave_count; ++i) {
        TARN_DC_SYNC0_JOB& job = self->slaves[i]->sync0;
        if (job.request != nullptr) {
            asyncreq_complete(env, job.request, TARN_E_ABORTED);
            job.request = nullptr;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The transition hooks

TARN_RESULT dc_query_slave_flags(TARN_ENV*, void* context, std::uint16_t address,
                                 std::uint32_t current, std::uint32_t target, std::uint8_t* flags)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (self == nullptr || flags == nullptr || dc_mode(self) == 0 || address == 0) {
        return TARN_S_OK;
    }
    const TARN_DC_SLAVE* entry = dc_find(self, address);
    if (entry == nullptr) {
        return TARN_S_OK;
    }
    // An unsynchronised slave may not go to OPERATIONAL from any state, nor up to
    // SAFE-OPERATIONAL: a step from 2 to 4 is held. A step down from 8 to 4 is let through, since
    // holding it would keep the slave in OPERATIONAL.
    const bool held = (entry->status & TARN_DC_FLAG_SYNCHRONISED) == 0 &&
                      (target == kStateOp || (target == kStateSafeop && current != kStateOp));
    // Only the module's own lock bit is changed in either direction; the other bits in the byte
    // belong to other modules.
    if (held) {
        *flags |= TARN_DC_LOCK_STARTUP;
    } else {
        *flags &= static_cast<std::uint8_t>(~TARN_DC_LOCK_STARTUP);
    }
    return TARN_S_OK;
}

TARN_RESULT dc_slave_state_changed(TARN_ENV* env, void* context, std::uint16_t address,
                                   std::uint8_t, std::uint8_t state)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    if (self == nullptr || dc_mode(self) == 0 || state != kStateInit || address == 0 ||
        dc_find(self, address) == nullptr) {
        return TARN_S_OK;
    }
    // Clears bits 0-3, so the slave is held again on its way up until a new run has set its
    // offset. Bits 4 and 5 stay, since falling back to INIT does not change the clock width and no
    // new probe is needed.
    dc_set_flags(env, self, address, 0, 0x0F);
    return TARN_S_OK;
}

TARN_RESULT dc_before_init_command(TARN_ENV* env, void* context, std::uint16_t address,
                                   std::uint8_t, std::uint16_t ado, std::uint8_t* data,
                                   std::uint32_t length, TARN_ASYNC_REQUEST** slot)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    // Only an init command to the SYNC0 start time of a DC slave is changed. A slot that is
    // already taken belongs to someone else, and fewer than 4 bytes cannot hold a time.
    if (self == nullptr || ado != kSync0StartTime || dc_mode(self) == 0 || address == 0 ||
        slot == nullptr || *slot != nullptr || data == nullptr || length < 4) {
        return TARN_S_OK;
    }
    TARN_DC_SLAVE* entry = dc_find(self, address);
    // Each slave has room for one computation, so a second command that arrives meanwhile goes out
    // with its data unchanged.
    if (entry == nullptr || entry->sync0.request != nullptr) {
        return TARN_S_OK;
    }
    TARN_DC_SYNC0_JOB& job = entry->sync0;
    TARN_ASYNC_REQUEST* record = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_ASYNC_REQUEST* handle = nullptr;
    result = asyncreq_set_completion(record, nullptr, 0, &handle);
    if (TARN_FAILED(result)) {
        service_call(env, SVC_ASYNCREQ_RELEASE, record);
        return result;
    }
    // The shift time may be negative; the conversion to unsigned wraps and the sum is still right.
    // A shift of -50,000 ns with a cycle of 1,000,000 ns gives 99,950,000.
    job.base = static_cast<std::uint64_t>(entry->shift_time) + kSync0StartCycles * self->cycle_time;
    // The pointer is used only when the local time is there, so the command's data must stay valid
    // until the request in the slot has completed.
    job.data = data;
    job.length = length;
    job.request = handle;
    // The record lies in the slave's entry and not on the stack, because it is filled on RT after
    // this call has returned. The entry is also the argument by which the task finds the job.
    job.read = TARN_LOCAL_TIME_READ{0, &kSync0Desc, word(entry), TARN_EXECUTOR_WORK};
    result = service_call(env, SVC_SYSTIME_GET_LOCAL_TIME_ASYNC, &job.read);
    if (TARN_FAILED(result)) {
        // Without this the entry would look busy and every later SYNC0 command of the slave would
        // be passed over.
        job.request = nullptr;
        service_call(env, SVC_ASYNCREQ_RELEASE, handle);
        return result;
    }
    *slot = handle;
    // The time was available at once, so no task will follow and the computation is done here. The
    // caller then gets a request that has already completed.
    if (result != TARN_S_PENDING) {
        dc_task_sync0_start_time(TARN_S_OK, env, context, word(entry));
    }
    return TARN_S_PENDING;
}

// The start time: the master's system time now, the slave's shift, 100 cycles and the user
// shift; into the init command's data, 8 bytes when it has them, else the low 4.
TARN_RESULT dc_task_sync0_start_time(TARN_RESULT, TARN_ENV* env, void* context,
                                     std::uintptr_t argument)
{
    TARN_DC_CONTEXT* self = dc_context(context);
    auto* entry = reinterpret_cast<TARN_DC_SLAVE*>(argument);
    TARN_DC_SYNC0_JOB& job = entry->sync0;
    // dc_startup_free has already completed the request as aborted; the data may no longer be
    // there and must not be written.
    if (job.request == nullptr) {
        return TARN_S_OK;
    }
    const std::int64_t offset =
        std::atomic_ref<std::int64_t>(self->system_time_offset).load(std::memory_order_acquire);
    // A base of 100,000,000, a local time of 3,000,000,000, an offset of 2,001,000,000 and no user
    // shift give 5,101,000,000. A 4-byte command gets this modulo 2^32, which is 806,032,704. The
    // user shift is added only here, so a change made while the job was pending still counts.
    const std::uint64_t start =
        job.base + self->user_shift_time + job.read.time + static_cast<std::uint64_t>(offset);
    if (job.length >= 8) {
        tarn::base::store_u64(job.data, start);
    } else {
        tarn::base::store_u32(job.data, static_cast<std::uint32_t>(start));
    }
    // The job is marked free before the request completes, so that an init command started by the
    // completion finds the entry ready for a new computation.
    TARN_ASYNC_REQUEST* request = job.request;
    job.request = nullptr;
    asyncreq_complete(env, request, TARN_S_OK);
    return TARN_S_OK;
}
