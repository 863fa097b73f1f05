// The bus scan of the topology module: one step job on the work executor (topology.h).
//
// The steps, in order: the start of a scan that auto-recovery asked for (after the request it
// found in the run's chain); the adapters and their routes; the DL control broadcast (only every
// so many scans after a change); the counting passes; the slave records; the register reads of
// every slave (DL status, DL control loop byte and its correction, AL status, station address);
// the comparison with the last completed scan, which ends an unchanged scan early; the identities
// from the SII; the explicit identification of unknown slaves; the identification event, whose
// subscribers (the adapter-order matching among them) assign configuration indexes and the chain;
// the master's default route along the chain; the commit that swaps the tables; the verdict.
//
// A step that touches every slave walks the scan table from its cursors and issues one operation
// per slave it concerns, at most "topology.maxconcurrentcmds" at a time, and pauses; the runner
// takes each completion (its argument: the slave record) and resumes the job when the batch is
// complete, or, for the steps that slide their window, after each completion.
#include "base/byteorder.h"
#include "core/log/log.h"
#include "master/status/masterstatus_services.h"
#include "process/vars/pislave_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/master_name.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "slaves/eeprom/eeprom_services.h"
#include "topology/explicit/explicit_services.h"
#include "topology/topology/topology.h"
#include "transport/commands/commands_services.h"
#include "transport/netdrv/netdrv_services.h"
#include "transport/router/router_services.h"

#include <atomic>

namespace tarn::topology {

// Runs a scan as a chain of step functions, where each returns the step to run next and keeps what
// must outlive a pause in TopologyState. Sent operations come back as tasks: topology_run_step
// passes a nonzero argument to state->completion and drives the job directly on 0, while counts
// arrive through topology_count_done, which the re-count shares. Findings gather in state->scan;
// step_commit makes that table the active one, and for an unchanged bus step_compare copies just
// the status values across. Every way out ends in finish, which completes the scan's request and
// posts topology_scan_done when another scan is pending. A caller must set state->scan_request
// before begin_scan, since finish completes what it finds there.
const TARN_TASK_DESC kRunStepDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                     SVC_TOPOLOGY_RUN_STEP.id};

namespace {

// The steps are declared ahead because the SlaveStep tables name the step to resume and the step
// to follow before either is defined, and because steps hand over to one another in both
// directions: step_identified, for one, can go back to step_identity.
TarnStep step_start(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_start_failed(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_adapters(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_dl_broadcast(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_broadcast_pass(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_count(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_count_pass(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_bus_slaves(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_dl_status(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_dl_control(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_dl_correct(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_al_status(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_station(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_compare(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_identity(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_explicit(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_identify(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_identified(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_routing(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_routed(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_commit(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_evaluate(TARN_ENV* env, TARN_STEP_JOB* job, void* context);

// Used in two ways: topology_start_scan adds it to its request with that request as the argument,
// and finish posts it with argument 0 to start a pending scan. topology_scan_done tells the two
// apart by the argument.
const TARN_TASK_DESC kScanDoneDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_TOPOLOGY_SCAN_DONE.id};
// The counts have a task of their own because start_count serves two tables. The argument is the
// adapter entry, and topology_count_done finds out by its address whether the entry belongs to the
// re-count or to the scan.
const TARN_TASK_DESC kCountDoneDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                       SVC_TOPOLOGY_COUNT_DONE.id};

// EtherCAT command types. The two auto-increment commands address a single slave by its place in
// the segment, so their working counter must come back as 1. The two broadcast commands are
// carried out by each slave the frame passes, so the working counter then tells how many slaves
// there are.
constexpr std::uint8_t kAprd = 1;
constexpr std::uint8_t kApwr = 2;
constexpr std::uint8_t kBrd = 7;
constexpr std::uint8_t kBwr = 8;
// The low four bits of the AL status are the state itself; the bit above them is the error
// indication, which must not take part in comparisons of states.
constexpr std::uint32_t kAlStateMask = 0x0F;
constexpr std::uint32_t kStateInit = 1;
// Tested by abort_code in the master status word: a scan that finds it set ends with
// TARN_E_SECONDARY_MODE at its next check.
constexpr std::uint32_t kMasterSecondary = 0x80000000u;
// What an issue function answers when the slave needs nothing after all (no event).
constexpr TARN_RESULT kNothingIssued = TARN_S_NO_MORE_ITEMS;
// Write buffers are handed over by address, and the datagram is still under way when the step that
// queued it has returned. An object with static storage keeps that address valid; a local copy in
// the step would not.
const std::uint8_t kLoopAutoCloseByte = kLoopAutoClose;

// A plain cast is enough for the steps, because scan_drive passes the state itself as the job's
// context. The task and event entry points further down receive the module's context instead, and
// go through state_of with a check for null.
TopologyState* of(void* context)
{
    return static_cast<TopologyState*>(context);
}

// The completion function that make_request installs, with the request as its own context. It runs
// when the request's completion is fired, so whoever fires it must not touch the request
// afterwards.
TARN_RESULT release_request(TARN_ENV* env, std::uintptr_t context)
{
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(context));
}

// A request of this executor whose completion releases it: armed, so that tasks added to it wait.
TARN_RESULT make_request(TARN_ENV* env, TARN_ASYNC_REQUEST** out)
{
    TARN_ASYNC_REQUEST* made = nullptr;
    const TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE, &made);
    // A create call that reports success without delivering a request is turned into an
    // out-of-memory error, so that callers need to test the result alone.
    if (TARN_FAILED(result) || made == nullptr) {
        return TARN_FAILED(result) ? result : TARN_E_NO_MEMORY;
    }
    TARN_ASYNC_REQUEST* handle = nullptr;
    asyncreq_set_completion(made, release_request, reinterpret_cast<std::uintptr_t>(made), &handle);
    *out = made;
    return TARN_S_OK;
}

// Strips the error indication: an AL status of 0x14 gives 4 and one of 0x04 gives 4 as well, so a
// slave in an error condition still compares equal to its plain state.
std::uint32_t al_state(const TARN_BUS_SLAVE* slave)
{
    return slave->al_status & kAlStateMask;
}

// step_bus_slaves starts each record with TARN_TOPOLOGY_UNKNOWN_SLAVE, and the subscribers of the
// identification event replace it. Before step_identify has run, the slaves of the scan table
// therefore count as unknown.
bool known(const TARN_BUS_SLAVE* slave)
{
    return slave->config_index != TARN_TOPOLOGY_UNKNOWN_SLAVE;
}

// The slaves of a table, in table order.
template <typename Body> void each_slave(const AdapterTable* table, Body body)
{
    for (std::uint32_t a = 0; a < table->count; ++a) {
        TARN_TOPOLOGY_ADAPTER& adapter = table->entries[a];
        // An adapter can have a count without records: the counting passes fill slave_count first,
        // and step_bus_slaves hands out the records later. Such slaves are passed over here, while
        // slave_total still includes them.
        if (adapter.slaves == nullptr) {
            continue;
        }
        for (std::uint32_t p = 0; p < adapter.slave_count; ++p) {
            body(adapter, adapter.slaves[p]);
        }
    }
}

// Adds up the counts as the working counters delivered them, with or without records, so it also
// works before step_bus_slaves has run. It can be larger than the number of slaves that each_slave
// visits.
std::uint32_t slave_total(const AdapterTable* table)
{
    std::uint32_t total = 0;
    for (std::uint32_t a = 0; a < table->count; ++a) {
        total += table->entries[a].slave_count;
    }
    return total;
}

// The slave of the active table matched to a configured slave, null when none is.
const TARN_BUS_SLAVE* matched_to(const TopologyState* state, std::uint16_t index)
{
    const TARN_BUS_SLAVE* found = nullptr;
    const AdapterTable* table = state->active;
    // The break leaves the inner loop and the test of found ends the outer one, so the first match
    // in table order wins. The pointer leads into the active table's records and holds until that
    // table is reset or grown.
    for (std::uint32_t a = 0; a < table->count && found == nullptr; ++a) {
        const TARN_TOPOLOGY_ADAPTER& adapter = table->entries[a];
        for (std::uint32_t p = 0; adapter.slaves != nullptr && p < adapter.slave_count; ++p) {
            if (adapter.slaves[p].config_index == index) {
                found = &adapter.slaves[p];
                break;
            }
        }
    }
    return found;
}

// A failed query reads as no configured slaves. The loops built on this count then do nothing, and
// mandatory_missing reports nothing missing.
std::uint16_t configured_count(TARN_ENV* env)
{
    std::uint16_t count = 0;
    if (TARN_FAILED(service_call(env, SVC_SLAVE_GET_COUNT, &count))) {
        return 0;
    }
    return count;
}

// A failed query reads as "not hotplug", which is the strict side: the slave is then treated as
// mandatory, and its absence makes the configuration invalid.
bool hotplug(TARN_ENV* env, std::uint16_t index)
{
    std::uint8_t mark = 0;
    return TARN_SUCCEEDED(service_call(env, SVC_SLAVE_GET_HOTPLUG_FLAG, index, &mark)) && mark != 0;
}

// Scans repeat, so the event is raised on a change of status alone. Its argument reduces the
// status to 1 for slaves found and 0 for any other value.
void set_link_status(TARN_ENV* env, TopologyState* state, std::uint8_t status)
{
    if (state->link_status != status) {
        state->link_status = status;
        raise(env, kEventLinkStatus, status == kLinkSlavesFound ? 1u : 0u);
    }
}

// The verdict is stored before the event is raised, so that a reader woken by the event sees the
// new value. Setting the same verdict again is silent, which keeps repeated scans from repeating
// the event.
void set_verdict(TARN_ENV* env, TopologyState* state, std::uint8_t verdict)
{
    if (state->verdict != verdict) {
        state->verdict = verdict;
        raise(env, kEventConfigurationValid, verdict & 1u);
    }
}

// The active table outlives single failures, so the master keeps its last good picture of the bus.
// At the limit the table is emptied, and since the count is not cleared here, each further failure
// empties it again until step_commit sets the count back to 0.
void count_failure(TARN_ENV* env, TopologyState* state)
{
    if (++state->failure_count >= kFailuresThatEmpty) {
        topology_reset_tables(env, state, 1);
    }
}

// ---------------------------------------------------------------------------------------------
// What the slave module learns

// Where each configured slave sits: its matched slave of the active table, else the last slave
// that still holds its station address (and, when its identity was read, the configured
// identity), else nowhere.
void report_positions(TARN_ENV* env, TopologyState* state)
{
    const std::uint16_t count = configured_count(env);
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint16_t fixed = 0;
        if (TARN_FAILED(service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS, i, &fixed))) {
            continue;
        }
        // A position of -1 in all three values tells the slave module that the slave is nowhere.
        // They stay that way when neither the match nor the search by station address finds it.
        std::int16_t position = -1;
        std::int16_t adapter_index = -1;
        std::int16_t on_adapter = -1;
        if (const TARN_BUS_SLAVE* matched = matched_to(state, i); matched != nullptr) {
            // step_routing has numbered matched slaves along the whole chain, while
            // index_on_adapter starts at 0 on each adapter. With three slaves on the first adapter
            // of the chain, the second slave of the next one reports position 4 and place 1 on its
            // adapter.
            position = static_cast<std::int16_t>(matched->position);
            adapter_index = static_cast<std::int16_t>(matched->adapter->number);
            on_adapter = static_cast<std::int16_t>(matched->index_on_adapter);
        } else {
            TARN_SLAVE_IDENTITY identity{};
            service_call(env, SVC_SLAVE_GET_IDENTITY, fixed, &identity);
            std::uint32_t current = 0;
            service_call(env, SVC_SLAVE_GET_CURRENT_STATE_BY_INDEX, i, &current);
            // A station address is taken as evidence only when both sides have left INIT: the
            // configured slave by its current state here, the slave on the bus by its AL status
            // below. A state of 0, which is also what a failed query leaves, rules the search out.
            const bool beyond_init = current != 0 && current != kStateInit;
            each_slave(state->active, [&](TARN_TOPOLOGY_ADAPTER& adapter, TARN_BUS_SLAVE& slave) {
                const std::uint32_t need =
                    TARN_BUS_SLAVE_STATION_ADDRESS | TARN_BUS_SLAVE_AL_STATUS;
                // Both flags must be set before the values behind them mean anything, because a
                // read that was left out or failed leaves its field at 0. The assignments below
                // overwrite each other, so with two candidates the later one in table order is
                // reported.
                if (beyond_init && (slave.flags & need) == need && al_state(&slave) != kStateInit &&
                    slave.station_address == fixed &&
                    ((slave.flags & TARN_BUS_SLAVE_IDENTITY) == 0 ||
                     (slave.identity.vendor_id == identity.vendor_id &&
                      slave.identity.product_code == identity.product_code))) {
                    position = static_cast<std::int16_t>(slave.position);
                    adapter_index = static_cast<std::int16_t>(adapter.number);
                    on_adapter = static_cast<std::int16_t>(slave.index_on_adapter);
                }
            });
        }
        service_call(env, SVC_SLAVE_SET_POSITION, i, position, adapter_index, on_adapter);
    }
}

// Every configured slave that no slave of the active table is matched to is off the bus.
void report_missing_offline(TARN_ENV* env, TopologyState* state)
{
    // Online state 0 stands for "off the bus". After the active table has been emptied no slave is
    // matched, so this then reports each configured slave whose station address can be fetched.
    const std::uint16_t count = configured_count(env);
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint16_t fixed = 0;
        if (matched_to(state, i) == nullptr &&
            TARN_SUCCEEDED(service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS, i, &fixed))) {
            service_call(env, SVC_SLAVE_SET_ONLINE_STATE, fixed, std::uint32_t{0});
        }
    }
}

// Takes the position from all configured slaves without looking at the tables. It is for scans
// that can no longer say where anything is: no adapter answered, or there was no room for the
// slave records.
void report_lost(TARN_ENV* env)
{
    const std::uint16_t count = configured_count(env);
    for (std::uint16_t i = 0; i < count; ++i) {
        service_call(env, SVC_SLAVE_SET_POSITION, i, std::int16_t{-1}, std::int16_t{-1},
                     std::int16_t{-1});
    }
}

// The online states and DL status of the matched slaves of the active table.
void publish_slaves(TARN_ENV* env, TopologyState* state)
{
    each_slave(state->active, [&](TARN_TOPOLOGY_ADAPTER&, TARN_BUS_SLAVE& slave) {
        std::uint16_t fixed = 0;
        if (known(&slave) && TARN_SUCCEEDED(service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS,
                                                         slave.config_index, &fixed))) {
            // The AL status goes out as it was read, error indication included, and not reduced by
            // al_state: the slave module gets to see an error that the comparisons in this file
            // mask out.
            service_call(env, SVC_SLAVE_SET_ONLINE_STATE, fixed, std::uint32_t{slave.al_status});
            service_call(env, SVC_SLAVE_SET_DL_STATUS, fixed, slave.dl_status);
        }
    });
    report_missing_offline(env, state);
}

// ---------------------------------------------------------------------------------------------
// What differs from the configuration, said once per change

// The slave of the table at a bus position (in table order, as the slaves were counted), null
// past the end.
const TARN_BUS_SLAVE* slave_at_position(const AdapterTable* table, std::uint32_t position)
{
    // Counts through the table across adapter borders and ignores slave.position, which is local
    // to the adapter until step_routing renumbers the matched slaves. With adapters of two and
    // three slaves, position 3 is the second slave of the second adapter.
    const TARN_BUS_SLAVE* found = nullptr;
    std::uint32_t at = 0;
    each_slave(table, [&](TARN_TOPOLOGY_ADAPTER&, TARN_BUS_SLAVE& slave) {
        if (at++ == position) {
            found = &slave;
        }
    });
    return found;
}

// A configured slave's name for the log ("?" without one).
struct SlaveName {
    // Wrapped in a struct so that the text can be returned by value. The log calls use the text of
    // a temporary, which lives until the end of the whole call expression; a pointer kept beyond
    // that would dangle.
    char text[128];
};
SlaveName configured_name(TARN_ENV* env, std::uint16_t fixed)
{
    SlaveName name{};
    std::uint32_t length = sizeof(name.text);
    if (TARN_FAILED(service_call(env, SVC_SLAVE_GET_NAME, fixed, name.text, &length))) {
        std::snprintf(name.text, sizeof(name.text), "?");
    }
    // The terminator is set whatever the service wrote, so a name that fills the buffer loses its
    // last character instead of running on past the end.
    name.text[sizeof(name.text) - 1] = '\0';
    return name;
}

// What stands at a bus position, for the log: nothing, a slave whose identity was not read, or
// its identity and the configured slave it matches.
void describe_found(TARN_ENV* env, const TARN_BUS_SLAVE* slave, std::uint32_t total, char* text,
                    std::size_t size)
{
    if (slave == nullptr) {
        std::snprintf(text, size, "no slave (the bus has %u slaves)", static_cast<unsigned>(total));
        return;
    }
    if ((slave->flags & TARN_BUS_SLAVE_IDENTITY) == 0) {
        std::snprintf(text, size, "a slave whose identity could not be read");
        return;
    }
    const TARN_SLAVE_IDENTITY& id = slave->identity;
    const int used =
        std::snprintf(text, size, "vendor 0x%08X product 0x%08X revision 0x%08X serial 0x%08X",
                      static_cast<unsigned>(id.vendor_id), static_cast<unsigned>(id.product_code),
                      static_cast<unsigned>(id.revision_no), static_cast<unsigned>(id.serial_no));
    std::uint16_t fixed = 0;
    // snprintf returns the length the full text would have had, so a value of size or more means
    // that the text was cut. Appending at text + used would then write outside the buffer, and the
    // remaining size would wrap around.
    if (used > 0 && static_cast<std::size_t>(used) < size && known(slave) &&
        TARN_SUCCEEDED(
            service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS, slave->config_index, &fixed))) {
        std::snprintf(text + used, size - static_cast<std::size_t>(used),
                      ", which is configured slave \"%s\"", configured_name(env, fixed).text);
    }
}

// FNV-1a over the four bytes of the value, lowest byte first. The multiplication is meant to wrap
// modulo 2^32. Zero bytes still multiply the hash, so both the order and the number of values
// mixed in make a difference.
std::uint32_t fnv(std::uint32_t hash, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        hash = (hash ^ ((value >> (8 * i)) & 0xFFu)) * 16777619u;
    }
    return hash;
}

// Names every configured slave that is not on the bus (its name, station address, identity and
// place in the ENI, with what the bus has at that place), and every slave of the bus that matches
// none, on the log and in one event; once the same difference has been found by two scans in a
// row, and again only when it changes, so that a scan every 100 ms does not repeat it.
void report_differences(TARN_ENV* env, TopologyState* state, const AdapterTable* table)
{
    // When no adapter answered, the adapters are what is said (report_silent), not every
    // configured slave.
    if (state->failed_adapters != 0 && state->failed_adapters >= state->scan->count) {
        return;
    }
    const std::uint16_t count = configured_count(env);
    const std::uint32_t total = slave_total(table);
    // The hash stands for the whole difference: the number of slaves, then the missing configured
    // indexes, then the identities of the unknown slaves. A change in any of them normally gives
    // another hash and so a new report.
    std::uint32_t hash = fnv(2166136261u, total);
    std::uint32_t missing = 0;
    std::uint16_t first_missing = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        // A hotplug slave may be absent, so it is neither hashed nor counted. The loop that writes
        // the log lines repeats this test, and the two must stay alike for the lines to match the
        // number in the event.
        if (matched_to(state, i) == nullptr && !hotplug(env, i)) {
            hash = fnv(hash, i);
            ++missing;
        }
    }
    std::uint32_t unknown = 0;
    each_slave(table, [&](TARN_TOPOLOGY_ADAPTER&, TARN_BUS_SLAVE& slave) {
        if (!known(&slave)) {
            hash = fnv(hash, slave.identity.product_code ^ slave.identity.serial_no);
            ++unknown;
        }
    });
    hash |= 1u; // never 0, which stands for "all well"
    // A difference is said when two scans in a row find it: one scan alone may catch the bus
    // while it settles (a junction's ports, a slave powering up).
    if (hash == state->reported_difference || hash != state->seen_difference) {
        // Traced for one lasting difference A: the first scan stores A as seen and returns, the
        // second finds it seen but not yet reported and writes the log, the third finds it
        // reported and returns. If another difference B shows up for one scan in between, it is
        // stored as seen and nothing is logged.
        state->seen_difference = hash;
        return;
    }
    state->reported_difference = hash;
    const TarnMasterName master = master_name_for_log(env);
    char found[256];
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint16_t fixed = 0;
        if (matched_to(state, i) != nullptr || hotplug(env, i) ||
            TARN_FAILED(service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS, i, &fixed))) {
            continue;
        }
        // Keeps the station address of the first missing slave for the event. It stays 0 when
        // nothing is missing.
        if (first_missing == 0) {
            first_missing = fixed;
        }
        TARN_SLAVE_IDENTITY id{};
        service_call(env, SVC_SLAVE_GET_IDENTITY, fixed, &id);
        // The ENI index serves as the bus position here, which holds as long as the ENI lists the
        // slaves in bus order. One slave left out in the middle shifts those behind it, so the
        // text tells what stands at that place now, not where the missing slave went.
        describe_found(env, slave_at_position(table, i), total, found, sizeof(found));
        tarn_log(TARN_LOG_ERROR,
                 "Topology: master \"%s\": configured slave \"%s\" (station address %u, vendor "
                 "0x%08X product 0x%08X revision 0x%08X, slave %u of the ENI) is not on the bus; "
                 "at its place the bus has %s. Check that the slave is connected and powered and "
                 "that the ENI lists the slaves of this bus in their order",
                 master.text, configured_name(env, fixed).text, static_cast<unsigned>(fixed),
                 static_cast<unsigned>(id.vendor_id), static_cast<unsigned>(id.product_code),
                 static_cast<unsigned>(id.revision_no), static_cast<unsigned>(i), found);
    }
    // With a slave missing, the lines above already say what stands at its place. Unknown slaves
    // get lines of their own when nothing is missing, which is the case of an extra slave on the
    // bus. The event below carries both counts either way.
    if (missing == 0) {
        std::uint32_t position = 0;
        each_slave(table, [&](TARN_TOPOLOGY_ADAPTER&, TARN_BUS_SLAVE& slave) {
            if (!known(&slave)) {
                describe_found(env, &slave, total, found, sizeof(found));
                tarn_log(TARN_LOG_ERROR,
                         "Topology: master \"%s\": the slave at bus position %u (%s) is none of "
                         "the ENI's slaves. Load an ENI made for this bus, or remove the slave",
                         master.text, static_cast<unsigned>(position), found);
            }
            // Known slaves advance the position too, so the number in the log is the place on the
            // bus and not a running number of the unknown slaves.
            ++position;
        });
    }
    raise(env, kEventDifferences, first_missing, missing, unknown);
}

// No adapter brought a frame back: the adapters are named on the log once two scans in a row
// found them silent, and again after they answered.
void report_silent(TARN_ENV* env, TopologyState* state, const AdapterTable* table)
{
    // Silence is kept in the same two fields as the differences of report_differences, with a hash
    // built from other input, so a change from one to the other counts as news. Setting the lowest
    // bit keeps the hash apart from 0, the value for a bus in order.
    const std::uint32_t hash = fnv(fnv(2166136261u, 0x51u), table->count) | 1u;
    if (hash == state->reported_difference || hash != state->seen_difference) {
        state->seen_difference = hash;
        return;
    }
    state->reported_difference = hash;
    char names[512];
    if (TARN_FAILED(service_call_upward(env, SVC_NETDRV_GET_OPEN_NAMES, names,
                                        static_cast<std::uint32_t>(sizeof(names)))) ||
        names[0] == '\0') {
        std::snprintf(names, sizeof(names), "?");
    }
    tarn_log(TARN_LOG_ERROR,
             "Topology: master \"%s\": no EtherCAT frame comes back on its %u adapter(s) (%s): "
             "nothing EtherCAT answers there. Check that the adapter given to TarnConnectMaster is "
             "the one the slaves are plugged into, its cable, and that the slaves are powered",
             master_name_for_log(env).text, static_cast<unsigned>(table->count), names);
}

// The invalid verdict; the completion code of the scan.
TARN_RESULT check_configuration(TARN_ENV* env, TopologyState* state)
{
    report_positions(env, state);
    report_missing_offline(env, state);
    // A chain start other than -1 means that the scan table is the one to judge: step_routing has
    // it set by then, and step_count_pass sets it to 0 on purpose before it calls. After
    // step_commit it is -1, so step_evaluate's call looks at the new active table.
    const AdapterTable* table = state->scan->first != -1 ? state->scan : state->active;
    std::uint32_t total = 0;
    std::uint32_t unknown = 0;
    for (std::uint32_t a = 0; a < table->count; ++a) {
        const TARN_TOPOLOGY_ADAPTER& adapter = table->entries[a];
        total += adapter.slave_count;
        // Slaves that were counted but have no records cannot have been identified, so their full
        // number goes to the unknown ones.
        if (adapter.slaves == nullptr) {
            unknown += adapter.slave_count;
            continue;
        }
        for (std::uint32_t p = 0; p < adapter.slave_count; ++p) {
            unknown += known(&adapter.slaves[p]) ? 0u : 1u;
        }
    }
    raise(env, kEventInvalid, state->scan->count, total, unknown);
    report_differences(env, state, table);
    set_verdict(env, state, kVerdictInvalid);
    // One recognised slave is enough for success, although the verdict is invalid in either case.
    // Two unknown slaves out of five give TARN_S_OK; three out of three give
    // TARN_E_TOPOLOGY_UNRECOGNIZED, and so does an empty bus, since 0 < 0 is false.
    return unknown < total ? TARN_S_OK : TARN_E_TOPOLOGY_UNRECOGNIZED;
}

TARN_RESULT report_success(TARN_ENV* env, TopologyState* state)
{
    const std::uint32_t total = slave_total(state->active);
    // Without full_scan the registers and identities were not read, because step_bus_slaves goes
    // straight to the routing. The slaves are all unknown then, so neither positions nor a verdict
    // may be derived from them.
    if (state->full_scan == 0) {
        raise(env, kEventSucceeded, state->active->count, total, 0u);
        return TARN_S_OK;
    }
    report_positions(env, state);
    std::uint32_t unknown = 0;
    std::uint32_t hotplugged = 0;
    each_slave(state->active, [&](TARN_TOPOLOGY_ADAPTER& adapter, TARN_BUS_SLAVE& slave) {
        if (!known(&slave)) {
            ++unknown;
            raise(env, kEventUnknownSlave, adapter.number, slave.index_on_adapter);
        } else if (hotplug(env, slave.config_index)) {
            ++hotplugged;
        }
    });
    // Nothing mandatory is missing on the way here from step_evaluate, so unknown slaves mean that
    // the bus has more than the configuration. That makes the verdict invalid but not the scan:
    // the completion stays TARN_S_OK.
    if (unknown != 0) {
        raise(env, kEventInvalid, state->active->count, total, unknown);
        report_differences(env, state, state->active);
        set_verdict(env, state, kVerdictInvalid);
    } else {
        raise(env, kEventSucceeded, state->active->count, total, hotplugged);
        // Back to 0, the value for a bus in order. The same difference counts as new when it
        // returns, and is logged again once two scans in a row have found it.
        state->reported_difference = 0;
        state->seen_difference = 0;
        set_verdict(env, state, kVerdictValid);
    }
    return TARN_S_OK;
}

// Stops at the first configured slave that is neither hotplug nor matched. It looks at the active
// table, so its answer means something only after the commit, or after step_compare has found that
// table still valid.
bool mandatory_missing(TARN_ENV* env, const TopologyState* state)
{
    const std::uint16_t count = configured_count(env);
    for (std::uint16_t i = 0; i < count; ++i) {
        if (!hotplug(env, i) && matched_to(state, i) == nullptr) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The end of a scan

// Completes the scan's request; the pending scan starts (posted) after it.
TarnStep finish(TARN_ENV* env, TopologyState* state, TARN_RESULT completion)
{
    state->completion = nullptr;
    state->slave_step = nullptr;
    // The request leaves the state before it is completed, so that whatever its completion sets
    // off finds the scan over. Clearing the completion handler above makes topology_run_step
    // ignore a late task of this scan.
    TARN_ASYNC_REQUEST* request = state->scan_request;
    state->scan_request = nullptr;
    if (request != nullptr) {
        asyncreq_complete(env, request, completion);
    }
    // The scan was cut loose by call_off_scan_at_stop, which has already completed its request.
    // Those who still wait for the real end hold the drain request, and the last operation has now
    // come back.
    if (state->detached != 0) {
        state->detached = 0;
        TARN_ASYNC_REQUEST* drain = state->drain_request;
        state->drain_request = nullptr;
        if (drain != nullptr) {
            asyncreq_complete(env, drain, TARN_S_OK);
        }
    }
    // Posted and not called, because begin_scan binds the same scan_job again while this function
    // usually still runs inside one of that job's steps.
    if (state->pending_request != nullptr &&
        TARN_FAILED(service_call(env, SVC_TASK_POST_LOCAL, &kScanDoneDesc, std::uintptr_t{0}))) {
        // Nothing would start it: it ends at once.
        TARN_ASYNC_REQUEST* pending = state->pending_request;
        state->pending_request = nullptr;
        state->wait_request = nullptr;
        asyncreq_complete(env, pending, TARN_E_ABORTED);
    }
    // An empty step ends the job: there is nothing left to resume.
    return {};
}

// A scan that stopped before its end: the scan table goes, the result variable and an event say
// what stopped it, and the request completes with 0 (auto-recovery goes on).
TarnStep finish_aborted(TARN_ENV* env, TopologyState* state, TARN_RESULT code)
{
    if (state->detached == 0) { // else said when it was called off
        raise(env, kEventAborted, code);
        topology_publish_status(env, state, code);
    }
    topology_reset_tables(env, state, 0);
    return finish(env, state, TARN_S_OK);
}

// A scan that failed after its counts (no memory, no identification, no routing): the scan
// table goes and the failure is counted; the result variable and an event say what failed, so
// that a caller who only sees the completion code can find out.
TarnStep finish_failed(TARN_ENV* env, TopologyState* state, TARN_RESULT code,
                       TARN_RESULT completion)
{
    raise(env, kEventAborted, code);
    // The result variable gets the cause, while the requester gets the completion passed in, which
    // check_configuration may have found to be a success. The two answer different questions and
    // must not be swapped.
    topology_publish_status(env, state, code);
    topology_reset_tables(env, state, 0);
    count_failure(env, state);
    return finish(env, state, completion);
}

// 0x8041 after an abort, 0x8900 while the master is a redundant pair's secondary, else 0.
TARN_RESULT abort_code(TARN_ENV* env, const TopologyState* state)
{
    // An abort is looked at first, so it decides the code even on a secondary master. A status
    // that cannot be read counts as "not secondary" and lets the scan go on.
    if (state->abort != 0) {
        return TARN_E_ABORTED;
    }
    std::uint32_t status = 0;
    if (TARN_SUCCEEDED(service_call(env, SVC_MASTERSTATUS_PEEK, &status,
                                    static_cast<TARN_RESULT*>(nullptr))) &&
        (status & kMasterSecondary) != 0) {
        return TARN_E_SECONDARY_MODE;
    }
    return TARN_S_OK;
}

// Tells the subscribers that the part of the scan which concerns them is over. It is not the end
// of the request: step_identified sends it before routing, commit and verdict.
void broadcast_scan_end(TARN_ENV* env)
{
    service_broadcast(env, SVC_TOPOLOGY_EVT_SCAN_END);
}

// ---------------------------------------------------------------------------------------------
// Waiting

TarnStep pause(TARN_STEP_JOB* job, TarnStepFunction self)
{
    // Marks the job as waiting; the step returned is where scan_drive picks it up again. A step
    // that pauses must have something under way whose completion drives the job, or the scan
    // stands still.
    stepjob_pause(job);
    return {self};
}

// The completion of a request the step waits for: its result is kept, the job goes on.
void request_completion(TARN_ENV* env, TopologyState* state, std::uintptr_t argument)
{
    auto* request = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    TARN_RESULT result = TARN_S_OK;
    // The result is read before the completion is fired, since firing may release the request, as
    // it does for those that make_request sets up.
    asyncreq_get_result(request, &result);
    asyncreq_fire_completion(env, request);
    state->waited_result = result;
    // Cleared before the job goes on, because the next step may install a handler of its own and
    // scan_drive may run that step right away.
    state->completion = nullptr;
    scan_drive(env, state);
}

// The step waits for the request, then `next` runs with state->waited_result.
TarnStep wait_for(TARN_ENV* env, TopologyState* state, TARN_STEP_JOB* job,
                  TARN_ASYNC_REQUEST* request, TarnStepFunction next)
{
    // The handler is in place before the task is added, so that a request which ends quickly finds
    // it. The request is also the task's argument; being nonzero, it leads topology_run_step to
    // the handler and not straight into the job.
    state->completion = request_completion;
    const TARN_RESULT added = service_call(env, SVC_ASYNCREQ_ADD_TASK, request, &kRunStepDesc,
                                           reinterpret_cast<std::uintptr_t>(request));
    if (TARN_FAILED(added)) {
        // Its end would reach nobody: the step goes on as if it had failed.
        state->completion = nullptr;
        state->waited_result = added;
        return {next};
    }
    return pause(job, next);
}

// ---------------------------------------------------------------------------------------------
// Datagrams: every one on its adapter's route, with "sendscheduler.retries" as its mode.

TARN_RESULT queue_datagram(TARN_ENV* env, TopologyState* state, TARN_ROUTE* route,
                           std::uint8_t type, std::uint32_t address, std::uint32_t length,
                           std::uint8_t* read, const std::uint8_t* write, std::uint16_t* wkc,
                           TARN_COMMAND_CALLBACK callback, void* callback_context,
                           TARN_COMMAND** command, TARN_ASYNC_REQUEST** request)
{
    // Builds the transfer, gives it the route, creates the command and queues it. The read, write
    // and working counter buffers are used by address while the datagram is under way, so they
    // must outlive this call: callers pass fields of slave and adapter records or a static byte.
    // The two output pointers are set on success alone.
    TARN_ASYNC_REQUEST* transfer = nullptr;
    TARN_COMMAND* made = nullptr;
    TARN_RESULT result = service_call(env, SVC_SCHEDULER_TRANSFER_CREATE, &transfer);
    if (TARN_SUCCEEDED(result) && route != nullptr) {
        result = service_call(env, SVC_SCHEDULER_TRANSFER_SET_ROUTE, transfer, route);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_SCHEDULER_COMMAND_CREATE, address, type, length, &made);
    }
    if (TARN_SUCCEEDED(result)) {
        service_call(env, SVC_SCHEDULER_COMMAND_SET_MODE, made, state->settings.retries);
        if (read != nullptr) {
            service_call(env, SVC_SCHEDULER_COMMAND_SET_READ_BUFFER, made, read);
        }
        if (write != nullptr) {
            service_call(env, SVC_SCHEDULER_COMMAND_SET_WRITE_BUFFER, made, write);
        }
        service_call(env, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, made, wkc);
        if (callback != nullptr) {
            service_call(env, SVC_SCHEDULER_COMMAND_SET_COMPLETION, made, callback,
                         callback_context);
        }
        *wkc = 0;
        result = service_call(env, SVC_SCHEDULER_QUEUE, static_cast<void*>(made), &transfer);
    }
    // Whatever had been made by the point of failure is released here, so the caller has nothing
    // to clean up and finds its request and command fields as they were.
    if (TARN_FAILED(result)) {
        if (transfer != nullptr) {
            service_call(env, SVC_SCHEDULER_TRANSFER_FREE, transfer);
        }
        if (made != nullptr) {
            service_call(env, SVC_SCHEDULER_COMMAND_FREE, made);
        }
        return result;
    }
    *command = made;
    *request = transfer;
    return TARN_S_OK;
}

// The answer of a slave's datagram: its result (0 with a working counter other than 1 is a
// failure too), the request released and the command freed.
bool take_datagram(TARN_ENV* env, TARN_BUS_SLAVE* slave, TARN_RESULT* code)
{
    // The request leaves the record first, so that call_off_scan no longer sees an operation to
    // call off. The result is then read before firing the completion, which may release the
    // request.
    TARN_ASYNC_REQUEST* request = slave->request;
    slave->request = nullptr;
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(request, &result);
    asyncreq_fire_completion(env, request);
    if (slave->command != nullptr) {
        service_call(env, SVC_SCHEDULER_COMMAND_FREE, slave->command);
        slave->command = nullptr;
    }
    *code = result;
    // One slave is addressed, and it adds 1 when it carries the command out. A frame that returns
    // with 0 was answered by nobody; the code is then still 0, so the event tells such a slave
    // from one whose transfer failed.
    return TARN_SUCCEEDED(result) && slave->wkc == 1;
}

std::uint32_t position_address(std::uint16_t reg, const TARN_BUS_SLAVE* slave)
{
    // Auto-increment addressing: each slave adds 1 to the address, and the one that receives 0 is
    // meant, so the index is sent negated in 16 bits. Index 0 gives 0x0000, index 2 gives 0xFFFE.
    // With register 0x0130 in the upper half the result for index 2 is 0x0130FFFE.
    const auto adp = static_cast<std::uint16_t>(0u - slave->index_on_adapter);
    return std::uint32_t{reg} << 16 | adp;
}

TARN_RESULT read_register(TARN_ENV* env, TopologyState* state, TARN_BUS_SLAVE* slave,
                          std::uint16_t reg, std::uint32_t length)
{
    // The answer lands in the slave's own wire buffer, so a slave can have one read under way at a
    // time. Clearing it keeps the bytes of the step before from being taken for an answer.
    std::memset(slave->wire, 0, sizeof(slave->wire));
    return queue_datagram(env, state, slave->adapter->route, kAprd, position_address(reg, slave),
                          length, slave->wire, nullptr, &slave->wkc, nullptr, nullptr,
                          &slave->command, &slave->request);
}

// ---------------------------------------------------------------------------------------------
// The steps that touch every slave

struct SlaveStep {
    std::uint32_t event; // raised with (adapter, position, code) for a slave that failed
    bool sliding;        // each completion lets the next operation go; else batches
    // May be null, in which case the step concerns each slave that has a record. It is asked
    // before issue and must not start anything itself.
    bool (*wanted)(TARN_ENV* env, TopologyState* state, TARN_BUS_SLAVE* slave);
    // Starts the slave's operation (slave->request set); kNothingIssued when it needs none.
    TARN_RESULT (*issue)(TARN_ENV* env, TopologyState* state, TARN_BUS_SLAVE* slave);
    // Takes the operation's end: true when it succeeded; the failure's code.
    bool (*take)(TARN_ENV* env, TARN_BUS_SLAVE* slave, TARN_RESULT* code);
    // Runs after take, for a failed slave too, so it has to look at succeeded before it uses wire.
    // Whatever it stores is what later steps see, mostly by way of the flags.
    void (*done)(TARN_ENV* env, TopologyState* state, TARN_BUS_SLAVE* slave, bool succeeded);
    // The step function that the job resumes after a pause, and next to it the one that follows
    // when the walk has finished. run_slave_step also recognises a new walk by the address of this
    // table, so the tables must be distinct static objects.
    TarnStepFunction self;
    TarnStepFunction after;
};

void slave_completion(TARN_ENV* env, TopologyState* state, std::uintptr_t argument)
{
    auto* slave = reinterpret_cast<TARN_BUS_SLAVE*>(argument);
    const auto* step = static_cast<const SlaveStep*>(state->slave_step);
    TARN_RESULT code = TARN_S_OK;
    // take comes before done: it releases the request and settles whether the answer counts, and
    // done then moves the bytes from wire into the record's fields.
    const bool succeeded = step->take(env, slave, &code);
    step->done(env, state, slave, succeeded);
    if (!succeeded) {
        raise_counted(env, step->event, slave->adapter->number, slave->index_on_adapter,
                      static_cast<std::uint32_t>(code));
        // One slave that does not answer properly puts an end to the scan. The flag is acted on
        // once the operations under way have come back, so that no answer arrives for a scan that
        // is already gone.
        state->abort = 1;
    }
    // Here the two kinds of step part. With ten slaves and four at a time, a batch step sends 4, 4
    // and 2 and is driven once per batch; a sliding step gives its place back with each answer and
    // is driven each time, so up to four stay under way.
    if (step->sliding) {
        --state->pending;
    } else if (++state->completed < state->pending) {
        return;
    }
    scan_drive(env, state);
}

TarnStep run_slave_step(TARN_ENV* env, TopologyState* state, TARN_STEP_JOB* job,
                        const SlaveStep& step)
{
    // A different table in state->slave_step means that the step is entered for the first time;
    // the same one means that it resumes after a pause. The cursors are not touched here: they
    // were left at 0 and keep the place in the walk across pauses.
    if (state->slave_step != &step) {
        state->slave_step = &step;
        state->completion = slave_completion;
        state->pending = 0;
        state->completed = 0;
    } else if (!step.sliding) {
        // A batch has come back.
        if (const TARN_RESULT code = abort_code(env, state); TARN_FAILED(code)) {
            return finish_aborted(env, state, code);
        }
        state->pending = 0;
        state->completed = 0;
    }
    // A window of 0 would pause before anything was sent, and no completion would ever drive the
    // job again, so it is raised to 1.
    const std::uint32_t window =
        state->settings.max_concurrent != 0 ? state->settings.max_concurrent : 1u;
    AdapterTable* table = state->scan;
    // After an abort a sliding step sends nothing more but stays in the walk until the operations
    // under way are back. A batch step needs no test here, as it has checked for an abort on
    // entry.
    while (state->adapter_cursor < table->count && !(step.sliding && state->abort != 0)) {
        TARN_TOPOLOGY_ADAPTER& adapter = table->entries[state->adapter_cursor];
        while (state->slave_cursor < adapter.slave_count && adapter.slaves != nullptr &&
               !(step.sliding && state->abort != 0)) {
            if (state->pending >= window) {
                return pause(job, step.self);
            }
            // The cursor moves on before anything is issued, so a slave that is not wanted, needs
            // nothing or fails to start is not met again in this walk.
            TARN_BUS_SLAVE* slave = &adapter.slaves[state->slave_cursor++];
            if (step.wanted != nullptr && !step.wanted(env, state, slave)) {
                continue;
            }
            TARN_RESULT result = step.issue(env, state, slave);
            if (result == kNothingIssued) {
                continue;
            }
            if (TARN_SUCCEEDED(result)) {
                // The slave record is the task's argument and comes back in slave_completion. It
                // must stay where it is until then, so the scan table's slave buffer may not grow
                // during these steps.
                result = service_call(env, SVC_ASYNCREQ_ADD_TASK, slave->request, &kRunStepDesc,
                                      reinterpret_cast<std::uintptr_t>(slave));
                if (TARN_FAILED(result)) {
                    // Sent, but its answer would reach nobody: it is called off.
                    service_call(env, SVC_SCHEDULER_TRANSFER_ABORT, slave->request, result);
                    slave->request = nullptr;
                    slave->command = nullptr;
                }
            }
            // An operation that did not start is reported but not counted as pending, since no
            // completion will come for it. The slave's flag stays unset, which is how later steps
            // know that the value is missing.
            if (TARN_FAILED(result)) {
                raise_counted(env, step.event, adapter.number, slave->index_on_adapter,
                              static_cast<std::uint32_t>(result));
                continue;
            }
            ++state->pending;
        }
        if (state->slave_cursor < adapter.slave_count && adapter.slaves != nullptr) {
            break; // stopped by an abort
        }
        ++state->adapter_cursor;
        state->slave_cursor = 0;
    }
    // A sliding step waits until nothing is pending; a batch step waits for the batch just sent.
    // When nothing was sent both tests are false, so a step that concerns no slave moves on
    // without a pause.
    if (step.sliding ? state->pending > 0 : state->completed < state->pending) {
        return pause(job, step.self);
    }
    // Left ready for the next walk. Forgetting the table matters as well: step_identity can be run
    // a second time in the same scan, and must then start afresh instead of taking itself for a
    // resumed batch.
    state->adapter_cursor = 0;
    state->slave_cursor = 0;
    state->slave_step = nullptr;
    state->completion = nullptr;
    // Only now, with nothing under way any more, may a sliding step end the scan: finish_aborted
    // resets the table that the answers would have been written to.
    if (step.sliding && state->abort != 0) {
        const TARN_RESULT code = abort_code(env, state);
        const TarnStep end = finish_aborted(env, state, TARN_FAILED(code) ? code : TARN_E_ABORTED);
        broadcast_scan_end(env);
        return end;
    }
    return {step.after};
}

// DL status.
TARN_RESULT issue_dl_status(TARN_ENV* env, TopologyState* state, TARN_BUS_SLAVE* slave)
{
    return read_register(env, state, slave, kRegisterDlStatus, 2);
}
void done_dl_status(TARN_ENV*, TopologyState*, TARN_BUS_SLAVE* slave, bool succeeded)
{
    if (succeeded) {
        // Register contents arrive in the bus's little-endian byte order. The flag is set along
        // with the value, so that a status of 0 can be told from one that was not read.
        slave->dl_status = base::load_u16(slave->wire);
        slave->flags |= TARN_BUS_SLAVE_DL_STATUS;
    }
}
// A batch step without a filter, so each slave that has a record is asked. The entries follow the
// order of the SlaveStep fields, with the step to resume and the step to follow at the end.
const SlaveStep kDlStatus = {kEventDlStatusFailed, false,          nullptr,        issue_dl_status,
                             take_datagram,        done_dl_status, step_dl_status, step_dl_control};

// DL control loop byte.
TARN_RESULT issue_dl_control(TARN_ENV* env, TopologyState* state, TARN_BUS_SLAVE* slave)
{
    return read_register(env, state, slave, kRegisterDlControlLoop, 1);
}
void done_dl_control(TARN_ENV*, TopologyState*, TARN_BUS_SLAVE* slave, bool succeeded)
{
    if (succeeded) {
        slave->dl_control_loop = slave->wire[0];
        slave->flags |= TARN_BUS_SLAVE_DL_CONTROL;
    }
}
const SlaveStep kDlControl = {kEventDlControlFailed, true,           nullptr,
                              issue_dl_control,      take_datagram,  done_dl_control,
                              step_dl_control,       step_dl_correct};

// The correction of a loop byte other than "auto close" on every port.
bool wanted_dl_correct(TARN_ENV*, TopologyState*, TARN_BUS_SLAVE* slave)
{
    // Both reads must have succeeded; otherwise the loop byte in the record says nothing and would
    // be compared as 0.
    const std::uint32_t need = TARN_BUS_SLAVE_DL_CONTROL | TARN_BUS_SLAVE_DL_STATUS;
    return (slave->flags & need) == need && slave->dl_control_loop != kLoopAutoClose;
}
TARN_RESULT issue_dl_correct(TARN_ENV* env, TopologyState* state, TARN_BUS_SLAVE* slave)
{
    // The last argument packs two bytes: the loop setting found on the slave in the lower half and
    // the one about to be written in the upper half. It has to be raised before the next line
    // overwrites the value found.
    raise(env, kEventDlCorrected, slave->adapter->number, slave->index_on_adapter,
          std::uint32_t{slave->dl_control_loop} | std::uint32_t{kLoopAutoClose} << 16);
    slave->dl_control_loop = kLoopAutoClose;
    return queue_datagram(env, state, slave->adapter->route, kApwr,
                          position_address(kRegisterDlControlLoop, slave), 1, nullptr,
                          &kLoopAutoCloseByte, &slave->wkc, nullptr, nullptr, &slave->command,
                          &slave->request);
}
void done_dl_correct(TARN_ENV*, TopologyState*, TARN_BUS_SLAVE* slave, bool succeeded)
{
    if (succeeded) {
        slave->dl_control_loop = kLoopAutoClose;
        slave->flags |= TARN_BUS_SLAVE_DL_CONTROL;
    }
}
const SlaveStep kDlCorrect = {kEventDlWriteFailed, true,          wanted_dl_correct,
                              issue_dl_correct,    take_datagram, done_dl_correct,
                              step_dl_correct,     step_al_status};

// AL status.
TARN_RESULT issue_al_status(TARN_ENV* env, TopologyState* state, TARN_BUS_SLAVE* slave)
{
    // One byte is enough, as the state and the error indication both lie in the low byte. The
    // field is cleared first, so a slave whose read cannot be started shows no state.
    slave->al_status = 0;
    return read_register(env, state, slave, kRegisterAlStatus, 1);
}
void done_al_status(TARN_ENV*, TopologyState*, TARN_BUS_SLAVE* slave, bool succeeded)
{
    slave->al_status = succeeded ? slave->wire[0] : 0;
    if (succeeded) {
        slave->flags |= TARN_BUS_SLAVE_AL_STATUS;
    }
}
const SlaveStep kAlStatus = {kEventAlStatusFailed, false,          nullptr,        issue_al_status,
                             take_datagram,        done_al_status, step_al_status, step_station};

// Station address, of slaves beyond INIT only.
bool wanted_station(TARN_ENV*, TopologyState*, TARN_BUS_SLAVE* slave)
{
    // The AL status must have been read, because al_state of a cleared field gives 0, which
    // differs from INIT and would pass for a state beyond it.
    return (slave->flags & TARN_BUS_SLAVE_AL_STATUS) != 0 && al_state(slave) != kStateInit;
}
TARN_RESULT issue_station(TARN_ENV* env, TopologyState* state, TARN_BUS_SLAVE* slave)
{
    slave->station_address = 0;
    return read_register(env, state, slave, kRegisterStation, 2);
}
void done_station(TARN_ENV*, TopologyState*, TARN_BUS_SLAVE* slave, bool succeeded)
{
    // An address of 0 counts as having none: the flag stays unset although the read succeeded.
    // unchanged then judges the slave by its DL status, and wanted_identity does not let it skip
    // the SII.
    slave->station_address = succeeded ? base::load_u16(slave->wire) : 0;
    if (slave->station_address != 0) {
        slave->flags |= TARN_BUS_SLAVE_STATION_ADDRESS;
    }
}
const SlaveStep kStation = {kEventStationFailed, false,        wanted_station, issue_station,
                            take_datagram,       done_station, step_station,   step_compare};

// Identity from the SII.
bool wanted_identity(TARN_ENV* env, TopologyState*, TARN_BUS_SLAVE* slave)
{
    // First round: the slow SII read is skipped for a slave beyond INIT whose station address and
    // state the slave module confirms. Such a slave keeps the mark "not read", and step_identified
    // comes back to it if the identification fails without its identity.
    if (slave->sii_state == TARN_BUS_SLAVE_SII_NOT_READ) {
        const bool identified_by_state =
            al_state(slave) != kStateInit && (slave->flags & TARN_BUS_SLAVE_STATION_ADDRESS) != 0 &&
            TARN_SUCCEEDED(
                service_call(env, SVC_SLAVE_CHECK_STATE, slave->station_address, al_state(slave)));
        return !identified_by_state;
    }
    // Later round: sii_state now holds the result of a read or the mark set by step_identified. A
    // slave is read if it has no vendor and no match yet, unless its last read failed: a result
    // such as 0x8041 has bit 0x8000 set, which rules out a second attempt.
    return slave->identity.vendor_id == 0 && !known(slave) && (slave->sii_state & 0x8000u) == 0;
}
TARN_RESULT issue_identity(TARN_ENV* env, TopologyState*, TARN_BUS_SLAVE* slave)
{
    // The EEPROM module builds the request and hands back the asynchronous one in slave->request.
    // While slave->eeprom is set, the read is under way; call_off_scan leaves such a slave alone,
    // and call_off_scan_at_stop looks for this mark. slave->command stays unused.
    TARN_RESULT result =
        service_call(env, SVC_EEPROM_READ_BY_POSITION, slave->index_on_adapter, kSiiIdentityOffset,
                     kSiiIdentityBytes, slave->wire, &slave->eeprom);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EEPROM_SET_ROUTE, slave->eeprom, slave->adapter->route);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EEPROM_EXECUTE_REQUEST, slave->eeprom,
                              static_cast<TARN_SYNC_QUEUE*>(nullptr), &slave->request);
    }
    // Covers a failure after the request was created, be it the route or the execution. Clearing
    // the field matters, since a value left behind would look like a read still under way.
    if (TARN_FAILED(result) && slave->eeprom != nullptr) {
        service_call(env, SVC_EEPROM_DESTROY_REQUEST, slave->eeprom);
        slave->eeprom = nullptr;
    }
    return result;
}
bool take_identity(TARN_ENV* env, TARN_BUS_SLAVE* slave, TARN_RESULT* code)
{
    TARN_ASYNC_REQUEST* request = slave->request;
    slave->request = nullptr;
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(request, &result);
    asyncreq_fire_completion(env, request);
    // Destroyed after the asynchronous request's completion has been fired, and cleared at once,
    // so that the slave no longer counts as being read.
    service_call(env, SVC_EEPROM_DESTROY_REQUEST, slave->eeprom);
    slave->eeprom = nullptr;
    // Keeps the outcome for wanted_identity. Any value stored here replaces the mark "not read",
    // so the slave does not fall under the first rule again in this scan.
    slave->sii_state = static_cast<std::uint32_t>(result);
    *code = result;
    return TARN_SUCCEEDED(result);
}
void done_identity(TARN_ENV*, TopologyState*, TARN_BUS_SLAVE* slave, bool succeeded)
{
    if (succeeded) {
        // Four 32-bit little-endian values in a row: vendor at byte 0, product at 4, revision at 8
        // and serial number at 12, so the wire buffer has to hold at least 16 bytes.
        slave->identity.vendor_id = base::load_u32(slave->wire);
        slave->identity.product_code = base::load_u32(slave->wire + 4);
        slave->identity.revision_no = base::load_u32(slave->wire + 8);
        slave->identity.serial_no = base::load_u32(slave->wire + 12);
        slave->flags |= TARN_BUS_SLAVE_IDENTITY;
    }
}
const SlaveStep kIdentity = {kEventSiiFailed, false,         wanted_identity, issue_identity,
                             take_identity,   done_identity, step_identity,   step_explicit};

// Explicit identification of a slave no one has recognised, against every configured slave of
// its identity that its state and station address do not confirm.
bool wanted_explicit(TARN_ENV*, TopologyState*, TARN_BUS_SLAVE* slave)
{
    return !known(slave);
}
TARN_RESULT issue_explicit(TARN_ENV* env, TopologyState*, TARN_BUS_SLAVE* slave)
{
    const std::uint16_t count = configured_count(env);
    for (std::uint16_t c = 0; c < count; ++c) {
        std::uint16_t fixed = 0;
        TARN_SLAVE_IDENTITY identity{};
        // A candidate must agree in vendor and product; revision and serial number are not
        // compared. A configured slave whose address or identity cannot be fetched is passed over.
        if (TARN_FAILED(service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS, c, &fixed)) ||
            TARN_FAILED(service_call(env, SVC_SLAVE_GET_IDENTITY, fixed, &identity)) ||
            identity.vendor_id != slave->identity.vendor_id ||
            identity.product_code != slave->identity.product_code) {
            continue;
        }
        std::uint32_t current = 0;
        service_call(env, SVC_SLAVE_GET_CURRENT_STATE, fixed, &current);
        // This configured slave has left INIT under the station address that the slave on the bus
        // holds. That already ties the two together, so no check is started for the pair.
        if (current != 0 && current != kStateInit &&
            (slave->flags & TARN_BUS_SLAVE_STATION_ADDRESS) != 0 &&
            slave->station_address == fixed) {
            continue;
        }
        TARN_ASYNC_REQUEST* request = nullptr;
        if (TARN_SUCCEEDED(service_call(env, SVC_EXPLICIT_CHECK, c, slave->adapter->number,
                                        slave->index_on_adapter, &request,
                                        TARN_EXPLICIT_METHOD_KIND_2 | TARN_EXPLICIT_METHOD_KIND_4 |
                                            TARN_EXPLICIT_METHOD_KIND_8)) &&
            request != nullptr) {
            // The record has room for one request, so the search ends with the first candidate
            // whose check starts. Candidates whose check could not be started are passed over
            // without an event.
            slave->request = request;
            return TARN_S_OK;
        }
    }
    return kNothingIssued;
}
// The scan does not look at the check's outcome: the explicit module keeps it for the
// identification event.
bool take_explicit(TARN_ENV* env, TARN_BUS_SLAVE* slave, TARN_RESULT* code)
{
    TARN_ASYNC_REQUEST* request = slave->request;
    slave->request = nullptr;
    // The result is not read, and the answer is always a success. A failed check therefore neither
    // raises an event nor sets the abort flag, as slave_completion does for the other steps.
    asyncreq_fire_completion(env, request);
    *code = TARN_S_OK;
    return true;
}
void done_nothing(TARN_ENV*, TopologyState*, TARN_BUS_SLAVE*, bool) {}
// take_explicit reports no failure and issue_explicit returns none, so the event named here is
// raised in one case: when the completion task could not be added to a check that had started.
const SlaveStep kExplicit = {kEventSiiFailed, true,         wanted_explicit, issue_explicit,
                             take_explicit,   done_nothing, step_explicit,   step_identify};

// ---------------------------------------------------------------------------------------------
// The counts behind every adapter

void count_callback(TARN_ENV*, void* context, std::uint8_t*, std::uint32_t channel,
                    std::uint32_t flag)
{
    // The context is the adapter's linked field, handed over by start_count. Without a set flag
    // nothing is written, and since start_count does not clear the field, it then keeps the value
    // of the pass before.
    if ((flag & 0xFFu) != 0) {
        // Atomic: the re-count of a pending recovery reads the counts of a scan under way on
        // the work executor while its answers come in on RT.
        std::atomic_ref<std::int32_t>(*static_cast<std::int32_t*>(context))
            .store(static_cast<std::int32_t>(channel), std::memory_order_release);
    }
}

// Called once for each adapter of a pass, from topology_count_done, which has already stored the
// result and released the request. The job goes on when the last count of the pass is back.
void count_completion(TARN_ENV* env, TopologyState* state, std::uintptr_t)
{
    if (++state->completed >= state->pending) {
        state->completion = nullptr;
        scan_drive(env, state);
    }
}

void broadcast_completion(TARN_ENV* env, TopologyState* state, std::uintptr_t argument)
{
    auto* adapter = reinterpret_cast<TARN_TOPOLOGY_ADAPTER*>(argument);
    TARN_ASYNC_REQUEST* request = adapter->request;
    adapter->request = nullptr;
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(request, &result);
    asyncreq_fire_completion(env, request);
    service_call(env, SVC_SCHEDULER_COMMAND_FREE, adapter->command);
    adapter->command = nullptr;
    // A failed broadcast is reported but does not end the scan. The counts that follow show on
    // their own whether the adapter answers.
    if (TARN_FAILED(result)) {
        raise(env, kEventBroadcastFailed, adapter->number, static_cast<std::uint32_t>(result));
    }
    if (++state->completed >= state->pending) {
        state->completion = nullptr;
        scan_drive(env, state);
    }
}

// ---------------------------------------------------------------------------------------------
// The steps

// Started by auto-recovery, after the request it found in its run's chain (the job consumed it).
TarnStep step_start(TARN_ENV* env, TARN_STEP_JOB*, void* context)
{
    TopologyState* state = of(context);
    state->full_scan = 1;
    // Checked before the start event goes out, so that subscribers are not told of a scan that
    // ends before it has done anything.
    if (const TARN_RESULT code = abort_code(env, state); TARN_FAILED(code)) {
        return finish_aborted(env, state, code);
    }
    service_broadcast(env, SVC_TOPOLOGY_EVT_SCAN_START);
    return {step_adapters};
}

// The request that auto-recovery's scan waited for failed: the scan ends with its error.
TarnStep step_start_failed(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    return finish(env, of(context), job->result);
}

// Every router channel is an adapter with a route of its own.
TarnStep step_adapters(TARN_ENV* env, TARN_STEP_JOB*, void* context)
{
    TopologyState* state = of(context);
    std::uint32_t count = 0;
    TARN_RESULT result = service_call(env, SVC_ROUTER_GET_CHANNEL_COUNT, &count);
    // A router without channels is an error here: there is nothing to scan, and the steps that
    // follow need at least one adapter.
    if (TARN_SUCCEEDED(result) && count == 0) {
        result = TARN_E_NO_CONTENT;
    }
    if (TARN_SUCCEEDED(result)) {
        result = grow_table(env, state->scan, count);
    }
    AdapterTable* table = state->scan;
    table->first = -1;
    for (std::uint32_t i = 0; i < table->count && TARN_SUCCEEDED(result); ++i) {
        TARN_TOPOLOGY_ADAPTER& adapter = table->entries[i];
        adapter.number = i;
        adapter.linked = TARN_TOPOLOGY_NO_LINK;
        adapter.next = nullptr;
        // The tables are used over and over, so an entry may still hold the route of an earlier
        // scan. It has to be freed before the create call overwrites the pointer.
        if (adapter.route != nullptr) {
            service_call(env, SVC_ROUTER_ROUTE_FREE, adapter.route);
            adapter.route = nullptr;
        }
        // A route with this one channel makes the datagrams of an adapter reach its own slaves
        // alone, which is what allows counting and auto-increment addressing for each adapter
        // separately.
        result = service_call(env, SVC_ROUTER_ROUTE_CREATE, &adapter.route);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_ROUTER_ROUTE_ADD_CHANNEL, adapter.route, i,
                                  std::uint8_t{1}, std::uint8_t{1});
        }
        if (TARN_FAILED(result)) {
            raise(env, kEventAdapterRouteFailed, static_cast<std::uint32_t>(result));
        }
    }
    if (TARN_FAILED(result)) {
        broadcast_scan_end(env);
        // Any cause is published as TARN_E_NO_MEMORY; the event above carries the actual code when
        // a route failed. finish_aborted does not count a failure, so that is done by hand here,
        // after the request has been completed.
        const TarnStep end = finish_aborted(env, state, TARN_E_NO_MEMORY);
        count_failure(env, state);
        return end;
    }
    return {step_dl_broadcast};
}

// Every port of every slave to "auto close", pass after pass until the working counters of two
// passes agree; only when the countdown that a changed bus starts has run out.
TarnStep step_dl_broadcast(TARN_ENV*, TARN_STEP_JOB*, void* context)
{
    TopologyState* state = of(context);
    if (state->dl_countdown == 0) {
        return {step_count};
    }
    // Counts scans down to the one that broadcasts. From 3, two scans go straight to the counting
    // and the third broadcasts and leaves 0; from 1, as topology_start_scan sets it, the broadcast
    // comes at once. The test for 0 has to come first, or an idle countdown would be decremented
    // below 0.
    if (state->dl_countdown-- != 1) {
        return {step_count};
    }
    // With 0 as the value to compare with, a bus on which nobody answers is done after one pass.
    state->previous_broadcast_total = 0;
    state->adapter_cursor = 0;
    state->pending = 0;
    state->completed = 0;
    return {step_broadcast_pass};
}

TarnStep step_broadcast_pass(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    // Enters itself again after each pause: the cursor carries the pass from one group of adapters
    // to the next. Once it stands at the end, nothing is sent and the sum below is formed.
    TopologyState* state = of(context);
    AdapterTable* table = state->scan;
    state->pending = 0;
    state->completed = 0;
    const std::uint32_t window =
        state->settings.max_concurrent != 0 ? state->settings.max_concurrent : 1u;
    while (state->adapter_cursor < table->count && state->pending < window) {
        TARN_TOPOLOGY_ADAPTER& adapter = table->entries[state->adapter_cursor++];
        adapter.broadcast_wkc = 0;
        TARN_RESULT result = queue_datagram(env, state, adapter.route, kBwr,
                                            std::uint32_t{kRegisterDlControlLoop} << 16, 1, nullptr,
                                            &kLoopAutoCloseByte, &adapter.broadcast_wkc, nullptr,
                                            nullptr, &adapter.command, &adapter.request);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_ASYNCREQ_ADD_TASK, adapter.request, &kRunStepDesc,
                                  reinterpret_cast<std::uintptr_t>(&adapter));
            // The datagram is out, but nobody would take its answer. It is called off and the
            // fields are cleared, so that call_off_scan does not act on it a second time.
            if (TARN_FAILED(result)) {
                service_call(env, SVC_SCHEDULER_TRANSFER_ABORT, adapter.request, result);
                adapter.request = nullptr;
                adapter.command = nullptr;
            }
        }
        if (TARN_FAILED(result)) {
            raise(env, kEventBroadcastFailed, adapter.number, static_cast<std::uint32_t>(result));
            continue;
        }
        ++state->pending;
    }
    if (state->pending > 0) {
        state->completion = broadcast_completion;
        return pause(job, step_broadcast_pass);
    }
    if (state->adapter_cursor < table->count) {
        return {step_broadcast_pass};
    }
    std::uint32_t total = 0;
    for (std::uint32_t i = 0; i < table->count; ++i) {
        total += table->entries[i].broadcast_wkc;
    }
    state->adapter_cursor = 0;
    // A port that opens can bring further slaves within reach, so the sum may grow from pass to
    // pass. Sums of 3, 5 and 5 end after the third pass; a bus that answers with 5 from the start
    // needs two.
    if (total == state->previous_broadcast_total) {
        return {step_count};
    }
    state->previous_broadcast_total = total;
    return {step_broadcast_pass};
}

TarnStep step_count(TARN_ENV*, TARN_STEP_JOB*, void* context)
{
    TopologyState* state = of(context);
    for (std::uint32_t i = 0; i < state->scan->count; ++i) {
        // A failed result makes the first comparison in step_count_pass ask for a pass whatever
        // the entries hold. Without it, values left from an earlier scan could agree by chance and
        // nothing would be counted.
        state->scan->entries[i].count_result = TARN_E_ABORTED;
    }
    state->counting_pass = 0;
    return {step_count_pass};
}

// Counting passes until two agree (counts and where the answers came back), at most three.
TarnStep step_count_pass(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TopologyState* state = of(context);
    AdapterTable* table = state->scan;
    ++state->counting_pass;
    state->pending = 0;
    state->completed = 0;
    if (state->abort != 0) {
        // Called off (auto-recovery's abort, cyclic operation stopping, the master going): no
        // further count is started, whose frames might never leave.
        broadcast_scan_end(env);
        return finish_aborted(env, state, TARN_E_ABORTED);
    }
    bool again = false;
    // The entry after the last allowed pass comes with a higher number and skips the comparison.
    // The latest counts then stand, whether or not they agreed.
    if (state->counting_pass <= kCountingPasses) {
        for (std::uint32_t i = 0; i < table->count && !again; ++i) {
            const TARN_TOPOLOGY_ADAPTER& adapter = table->entries[i];
            // Traced for five slaves: the first entry counts because of the preset failure, the
            // second finds 5 against the older value and counts again, the third finds 5 against 5
            // and goes on. A failed count asks for another pass even when its numbers agree.
            again = TARN_FAILED(adapter.count_result) ||
                    adapter.slave_count != adapter.previous_count ||
                    adapter.linked != adapter.previous_linked;
        }
    }
    if (again) {
        for (std::uint32_t i = 0; i < table->count; ++i) {
            TARN_TOPOLOGY_ADAPTER& adapter = table->entries[i];
            // Saved before start_count, which sets slave_count to 0 for the new pass.
            adapter.previous_count = adapter.slave_count;
            adapter.previous_linked = adapter.linked;
            const TARN_RESULT result = start_count(env, state, &adapter);
            if (TARN_FAILED(result)) {
                // An adapter that could not be started is marked as failed, so the next entry asks
                // for another pass. It is not pending, as no completion will arrive for it.
                adapter.count_result = result;
                raise(env, kEventCountFailed, adapter.number, static_cast<std::uint32_t>(result));
            } else {
                ++state->pending;
            }
        }
        if (state->pending > 0) {
            state->completion = count_completion;
            return pause(job, step_count_pass);
        }
        // Nothing was started, so nothing would drive the job: the next attempt follows at once.
        // The pass number limits how often this can repeat.
        return {step_count_pass};
    }
    state->adapter_cursor = 0;
    state->slave_cursor = 0;
    state->failed_adapters = 0;
    state->first_count_error = TARN_S_OK;
    for (std::uint32_t i = 0; i < table->count; ++i) {
        const TARN_RESULT result = table->entries[i].count_result;
        if (TARN_FAILED(result)) {
            if (state->failed_adapters++ == 0) {
                state->first_count_error = result;
            }
        }
    }
    // One adapter that answered is enough to go on. The others take part with whatever count they
    // have.
    if (state->failed_adapters < table->count) {
        return {step_bus_slaves};
    }
    // No adapter answered.
    broadcast_scan_end(env);
    // Makes check_configuration judge this table, with its counts, and not the active one, which
    // is emptied before that call.
    table->first = 0;
    topology_publish_status(env, state, state->first_count_error);
    report_lost(env);
    raise(env, kEventAllFailed, table->count, slave_total(table));
    report_silent(env, state, table);
    // Nothing is on the bus as far as the master can tell: neither table holds slaves any more,
    // and no configured slave keeps a position of an earlier scan.
    topology_reset_tables(env, state, 1);
    // Runs before the scan table is reset, because it reads that table. Its report_differences
    // returns early when every adapter has failed, which leaves the hash that report_silent has
    // just stored in place.
    const TARN_RESULT completion = check_configuration(env, state);
    topology_reset_tables(env, state, 0);
    // Without configured slaves a silent bus is no news, and the link status stays as it was.
    if (state->configured_count != 0) {
        set_link_status(env, state, kLinkNoAnswer);
    }
    return finish(env, state, completion);
}

// The slave records of the scan table, one run of the buffer per adapter.
TarnStep step_bus_slaves(TARN_ENV* env, TARN_STEP_JOB*, void* context)
{
    TopologyState* state = of(context);
    AdapterTable* table = state->scan;
    const std::uint32_t total = slave_total(table);
    state->total_slaves = total;
    if (total != 0) {
        set_link_status(env, state, kLinkSlavesFound);
    }
    // The buffer is sized for the whole bus in one go, before any adapter gets a pointer into it:
    // growing it later could move the records away from under those pointers.
    if (TARN_FAILED(grow_slaves(env, table, total))) {
        raise(env, kEventNoBuffer);
        broadcast_scan_end(env);
        report_lost(env);
        report_missing_offline(env, state);
        raise(env, kEventNoSlaves, table->count);
        return finish_failed(env, state, TARN_E_NO_MEMORY, TARN_E_NO_CONTENT);
    }
    std::uint32_t next = 0;
    for (std::uint32_t a = 0; a < table->count; ++a) {
        TARN_TOPOLOGY_ADAPTER& adapter = table->entries[a];
        if (adapter.slave_count == 0) {
            adapter.slaves = nullptr;
            continue;
        }
        // Each adapter gets a run of records that starts where the run before it ended. Counts of
        // 3, 0 and 2 give the first adapter record 0, the second none and the third record 3.
        adapter.slaves = &table->slaves[next];
        for (std::uint16_t p = 0; p < adapter.slave_count; ++p) {
            TARN_BUS_SLAVE& slave = adapter.slaves[p];
            // The buffer is reused, so the whole record is cleared first. A request, command or
            // EEPROM pointer left from an earlier scan would be taken for an operation under way.
            slave = TARN_BUS_SLAVE{};
            // For now the position is the place on the adapter. step_routing replaces it by the
            // place along the chain, for matched slaves only.
            slave.position = p;
            slave.index_on_adapter = p;
            slave.config_index = TARN_TOPOLOGY_UNKNOWN_SLAVE;
            slave.candidate_index = TARN_TOPOLOGY_UNKNOWN_SLAVE;
            slave.best_candidate = TARN_TOPOLOGY_UNKNOWN_SLAVE;
            slave.sii_state = TARN_BUS_SLAVE_SII_NOT_READ;
            slave.adapter = &adapter;
        }
        next += adapter.slave_count;
    }
    // Without a full scan nobody will assign a chain, so the adapters are linked in table order
    // here, as step_routing needs a chain to walk.
    if (state->full_scan == 0) {
        chain_in_table_order(table);
        return {step_routing};
    }
    return {step_dl_status};
}

// This and the following step functions tie the common walk to one table each. The job enters the
// same function again after a pause, so they must hold no state of their own and do nothing
// besides the call.
TarnStep step_dl_status(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    return run_slave_step(env, of(context), job, kDlStatus);
}
TarnStep step_dl_control(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    return run_slave_step(env, of(context), job, kDlControl);
}
TarnStep step_dl_correct(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    return run_slave_step(env, of(context), job, kDlCorrect);
}
TarnStep step_al_status(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    return run_slave_step(env, of(context), job, kAlStatus);
}
TarnStep step_station(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    return run_slave_step(env, of(context), job, kStation);
}

// Whether the bus is what the last completed scan found: then the SII reads, the identification
// and the routing are left out.
bool unchanged(TARN_ENV* env, TopologyState* state)
{
    const AdapterTable* scan = state->scan;
    const AdapterTable* active = state->active;
    // There is nothing to compare with, or the number of adapters has changed. Either way the
    // countdown to the next port broadcast starts anew.
    if (active->count == 0 || active->first == -1 || active->count != scan->count) {
        state->dl_countdown = kDlCountdownAfterChange;
        return false;
    }
    // The loops go on after the first difference instead of returning, so that the countdown is
    // started and changed station addresses are reported for the whole bus.
    bool same = true;
    for (std::uint32_t a = 0; a < scan->count; ++a) {
        const TARN_TOPOLOGY_ADAPTER& now = scan->entries[a];
        const TARN_TOPOLOGY_ADAPTER& before = active->entries[a];
        for (std::uint32_t p = 0; before.slaves != nullptr && p < before.slave_count; ++p) {
            // A bus with an unrecognised slave does not pass for unchanged, so each scan tries to
            // identify that slave again. This alone does not start the countdown.
            if (!known(&before.slaves[p])) {
                same = false;
            }
        }
        // Different counts, another place where the answers came back, or missing earlier records:
        // the slaves cannot be compared one by one. Skipping the adapter also keeps the loop below
        // from reading past the earlier records.
        if (now.slave_count != before.slave_count || now.linked != before.linked ||
            (now.slave_count != 0 && before.slaves == nullptr)) {
            state->dl_countdown = kDlCountdownAfterChange;
            same = false;
            continue;
        }
        for (std::uint32_t p = 0; p < now.slave_count; ++p) {
            const TARN_BUS_SLAVE& slave = now.slaves[p];
            const TARN_BUS_SLAVE& earlier = before.slaves[p];
            const bool dl_same = (slave.flags & TARN_BUS_SLAVE_DL_STATUS) != 0 &&
                                 slave.dl_status == earlier.dl_status;
            // A changed DL status means that something about the ports has changed, so the
            // broadcast is scheduled. For a slave with a station address this does not by itself
            // make the bus count as changed; its address and state decide.
            if (!dl_same) {
                state->dl_countdown = kDlCountdownAfterChange;
            }
            // Without a station address, as for a slave in INIT, the DL status is the one thing
            // left to compare.
            if ((slave.flags & TARN_BUS_SLAVE_STATION_ADDRESS) == 0) {
                same = same && dl_same;
                continue;
            }
            if ((slave.flags & TARN_BUS_SLAVE_AL_STATUS) == 0) {
                continue;
            }
            if (slave.station_address != earlier.station_address && slave.station_address != 0 &&
                earlier.station_address != 0) {
                // A slave does not change its station address by itself: said once (counted), so
                // that a scan that finds another at every scan and reads every SII again is seen
                // for what it is.
                raise_counted(env, kEventStationChanged, now.number, p,
                              std::uint32_t{slave.station_address} |
                                  std::uint32_t{earlier.station_address} << 16);
            }
            std::uint32_t current = 0;
            // The slave must be beyond INIT, hold the same address as before, and that address
            // must belong to a configured slave whose current state is the one just read. Once a
            // difference is known, the && chain skips the service calls.
            same = same && al_state(&slave) != kStateInit &&
                   slave.station_address == earlier.station_address &&
                   TARN_SUCCEEDED(
                       service_call(env, SVC_SLAVE_CHECK_FIXED_ADDRESS, slave.station_address)) &&
                   TARN_SUCCEEDED(service_call(env, SVC_SLAVE_GET_CURRENT_STATE,
                                               slave.station_address, &current)) &&
                   current == al_state(&slave);
        }
    }
    return same;
}

TarnStep step_compare(TARN_ENV* env, TARN_STEP_JOB*, void* context)
{
    TopologyState* state = of(context);
    if (!unchanged(env, state)) {
        state->unchanged_count = 0;
        return {step_identity};
    }
    // Lets an unchanged bus through the full identification now and then. With a setting of 10,
    // nine unchanged scans in a row end early and the tenth goes on; 0 turns this off, and the
    // counter is then not touched.
    if (state->settings.force_full_validation != 0 &&
        ++state->unchanged_count >= state->settings.force_full_validation) {
        state->unchanged_count = 0;
        return {step_identity};
    }
    // Unchanged: the active records take what the slaves report now.
    AdapterTable* scan = state->scan;
    for (std::uint32_t a = 0; a < scan->count; ++a) {
        const TARN_TOPOLOGY_ADAPTER& now = scan->entries[a];
        TARN_TOPOLOGY_ADAPTER& before = state->active->entries[a];
        // The indexes fit both tables because unchanged has just established equal numbers of
        // adapters and slaves, and earlier records wherever there are slaves.
        for (std::uint32_t p = 0; p < now.slave_count; ++p) {
            before.slaves[p].al_status = now.slaves[p].al_status;
            before.slaves[p].dl_status = now.slaves[p].dl_status;
        }
    }
    publish_slaves(env, state);
    // The scan table is no longer needed: step_evaluate works on the active table, which has
    // stayed in place with its matches.
    topology_reset_tables(env, state, 0);
    return {step_evaluate};
}

TarnStep step_identity(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TopologyState* state = of(context);
    const TarnStep next = run_slave_step(env, state, job, kIdentity);
    // The step after the walk is returned just once, when the walk is complete, so the links are
    // cleared at that point and not at each pause. With no chain start set, old links must not
    // survive into the identification.
    if (next.next == step_explicit && state->scan->first == -1) {
        for (std::uint32_t a = 0; a < state->scan->count; ++a) {
            state->scan->entries[a].next = nullptr;
        }
    }
    return next;
}

TarnStep step_explicit(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    return run_slave_step(env, of(context), job, kExplicit);
}

// The identification event: its subscribers assign configuration indexes and the chain.
TarnStep step_identify(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TopologyState* state = of(context);
    if (const TARN_RESULT code = abort_code(env, state); TARN_FAILED(code)) {
        const TarnStep end = finish_aborted(env, state, code);
        broadcast_scan_end(env);
        return end;
    }
    // Marks the chain as not assigned. A subscriber that orders the adapters sets it; if it is
    // still -1 afterwards, step_identified falls back to table order.
    state->scan->first = -1;
    TARN_ASYNC_REQUEST* wait = nullptr;
    const TARN_RESULT result = service_broadcast(env, SVC_TOPOLOGY_EVT_IDENTIFY, &wait);
    if (TARN_FAILED(result)) {
        broadcast_scan_end(env);
        // Has to come before finish_failed, which resets the scan table that this may have to
        // read. Its result becomes the completion, while the broadcast's error is published.
        const TARN_RESULT completion = check_configuration(env, state);
        return finish_failed(env, state, result, completion);
    }
    // No request to wait for means that the subscribers have already finished, so the step goes on
    // as if a wait had ended well.
    if (wait == nullptr) {
        state->waited_result = TARN_S_OK;
        return {step_identified};
    }
    return wait_for(env, state, job, wait, step_identified);
}

TarnStep step_identified(TARN_ENV* env, TARN_STEP_JOB*, void* context)
{
    TopologyState* state = of(context);
    broadcast_scan_end(env);
    if (TARN_FAILED(state->waited_result)) {
        // Slaves whose SII was passed over are read now, and the identification runs again.
        std::uint32_t skipped = 0;
        each_slave(state->scan, [&](TARN_TOPOLOGY_ADAPTER&, TARN_BUS_SLAVE& slave) {
            // These are the slaves that wanted_identity let pass on the word of the slave module.
            // The new mark makes it read them, and because they are no longer "not read", a second
            // failure finds none and ends the scan: the loop back happens once at most.
            if (slave.sii_state == TARN_BUS_SLAVE_SII_NOT_READ && !known(&slave)) {
                slave.sii_state = TARN_BUS_SLAVE_SII_READ_AGAIN;
                ++skipped;
            }
        });
        if (skipped != 0) {
            state->adapter_cursor = 0;
            state->slave_cursor = 0;
            return {step_identity};
        }
        const TARN_RESULT completion = check_configuration(env, state);
        return finish_failed(env, state, state->waited_result, completion);
    }
    if (const TARN_RESULT code = abort_code(env, state); TARN_FAILED(code)) {
        return finish_aborted(env, state, code);
    }
    state->matched_count = 0;
    each_slave(state->scan, [&](TARN_TOPOLOGY_ADAPTER&, TARN_BUS_SLAVE& slave) {
        state->matched_count += known(&slave) ? 1u : 0u;
    });
    // No subscriber set an order, so the adapters are chained as they stand in the table.
    // step_routing would otherwise find no start and leave the adapters with slaves out of the
    // route.
    if (state->scan->first == -1) {
        chain_in_table_order(state->scan);
    }
    return {step_routing};
}

// The master's default route along the chain; the matched slaves' global bus positions.
TarnStep step_routing(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TopologyState* state = of(context);
    AdapterTable* table = state->scan;
    topology_publish_status(env, state, TARN_S_OK);
    TARN_ROUTE* route = nullptr;
    TARN_RESULT result = service_call(env, SVC_ROUTER_ROUTE_CREATE, &route);
    std::uint32_t counted = 0;
    for (TARN_TOPOLOGY_ADAPTER* adapter = table->first >= 0 ? &table->entries[table->first]
                                                            : nullptr;
         adapter != nullptr && TARN_SUCCEEDED(result); adapter = adapter->next) {
        // Adapters without slaves are passed over here and added behind the chain below, so that
        // the frame meets the adapters with slaves first.
        if (adapter->slave_count == 0) {
            continue;
        }
        result = service_call(env, SVC_ROUTER_ROUTE_ADD_CHANNEL, route, adapter->number,
                              std::uint8_t{1}, std::uint8_t{0});
        // Each slave counts, but only a matched one gets its number. If the chain begins with an
        // adapter of two slaves, the first slave of the next adapter gets position 2, even if one
        // of those two is unknown.
        for (std::uint32_t p = 0; adapter->slaves != nullptr && p < adapter->slave_count; ++p) {
            TARN_BUS_SLAVE& slave = adapter->slaves[p];
            if (known(&slave)) {
                slave.position = static_cast<std::uint16_t>(counted);
            }
            ++counted;
        }
    }
    for (std::uint32_t a = 0; a < table->count && TARN_SUCCEEDED(result); ++a) {
        if (table->entries[a].slave_count == 0) {
            result = service_call(env, SVC_ROUTER_ROUTE_ADD_CHANNEL, route,
                                  table->entries[a].number, std::uint8_t{1}, std::uint8_t{0});
        }
    }
    TARN_ASYNC_REQUEST* request = nullptr;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_ROUTER_SUBMIT, route, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                              &request);
    }
    // Success without a request leaves nothing to wait for and no way to learn the outcome, so it
    // is treated as a failure.
    if (TARN_SUCCEEDED(result) && request == nullptr) {
        result = TARN_E_GENERAL;
    }
    if (TARN_FAILED(result)) {
        service_call(env, SVC_ROUTER_ROUTE_FREE, route);
        raise(env, kEventRoutingFailed, static_cast<std::uint32_t>(result));
        const TARN_RESULT completion = check_configuration(env, state);
        return finish_failed(env, state, result, completion);
    }
    // Kept in the state because the submission is still under way when this step returns.
    // step_routed frees it once the request has ended.
    state->default_route = route;
    return wait_for(env, state, job, request, step_routed);
}

TarnStep step_routed(TARN_ENV* env, TARN_STEP_JOB*, void* context)
{
    TopologyState* state = of(context);
    if (TARN_FAILED(state->waited_result)) {
        raise(env, kEventRoutingFailed, static_cast<std::uint32_t>(state->waited_result));
    }
    // Freed before the abort check, so that neither way out of this step leaves the route behind.
    service_call(env, SVC_ROUTER_ROUTE_FREE, state->default_route);
    state->default_route = nullptr;
    if (const TARN_RESULT code = abort_code(env, state); TARN_FAILED(code)) {
        return finish_aborted(env, state, code);
    }
    return {step_commit};
}

// The scan table becomes the active table.
TarnStep step_commit(TARN_ENV* env, TARN_STEP_JOB*, void* context)
{
    TopologyState* state = of(context);
    // Empties the old active table while it is still the active one. After the swap below it
    // becomes the scan table, ready for the next scan.
    topology_reset_tables(env, state, 1);
    AdapterTable* done = state->scan;
    for (std::uint32_t a = 0; a < done->count; ++a) {
        // The routes served the scan's own datagrams. A completed table sends nothing, so they are
        // given back before it is stored.
        if (done->entries[a].route != nullptr) {
            service_call(env, SVC_ROUTER_ROUTE_FREE, done->entries[a].route);
            done->entries[a].route = nullptr;
        }
    }
    // The tables change places by pointer and no entry is copied, so the adapter pointers in the
    // slave records and the links of the chain stay valid.
    state->scan = state->active;
    state->active = done;
    // Besides clearing the chain, this makes check_configuration look at the new active table when
    // step_evaluate calls it.
    state->scan->first = -1;
    state->failure_count = 0;
    // Without a full scan no slave is matched, and publish_slaves would report each configured
    // slave as off the bus.
    if (state->full_scan != 0) {
        publish_slaves(env, state);
    }
    return {step_evaluate};
}

TarnStep step_evaluate(TARN_ENV* env, TARN_STEP_JOB*, void* context)
{
    TopologyState* state = of(context);
    // A missing mandatory slave leads to the invalid verdict directly. Otherwise report_success
    // decides, and it can still find the configuration invalid because of unknown slaves.
    const TARN_RESULT completion = state->full_scan != 0 && mandatory_missing(env, state)
                                       ? check_configuration(env, state)
                                       : report_success(env, state);
    topology_publish_status(env, state, TARN_S_OK);
    return finish(env, state, completion);
}

// Binds the job to its first step, after the request it must wait for (none: at once), and lets
// the runner drive it.
void begin_scan(TARN_ENV* env, TopologyState* state, TarnStepFunction first,
                TARN_ASYNC_REQUEST* after)
{
    // Expects state->scan_request to be set already, because a failure below ends in finish. The
    // job may still be bound to the scan before, so the handler, the slave step and the cursors
    // are reset along with it.
    stepjob_bind(&state->scan_job, first, nullptr, after, nullptr);
    state->scan_job.error_step = step_start_failed;
    state->completion = nullptr;
    state->slave_step = nullptr;
    state->adapter_cursor = 0;
    state->slave_cursor = 0;
    TARN_RESULT result = TARN_S_OK;
    if (after != nullptr) {
        // Argument 0 makes topology_run_step drive the job itself, since no completion handler is
        // waiting at this point.
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, after, &kRunStepDesc, std::uintptr_t{0});
        if (TARN_FAILED(result)) {
            // The request's end would not reach the scan: it ends with that error.
            state->scan_job.awaited = nullptr;
            state->scan_job.result = result;
            state->scan_job.step = step_start_failed;
        }
    }
    if (after == nullptr || TARN_FAILED(result)) {
        // The first step is posted, so it does not run inside the caller, who may still have to
        // store or hand out the request. If even the post fails, nothing would drive the job, and
        // the scan is ended here.
        if (TARN_FAILED(service_call(env, SVC_TASK_POST_LOCAL, &kRunStepDesc, std::uintptr_t{0}))) {
            state->scan_job.step = nullptr;
            finish(env, state, TARN_E_NO_MEMORY);
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Driving and starting

void scan_drive(TARN_ENV* env, TopologyState* state)
{
    TARN_STEP_JOB* job = &state->scan_job;
    // A job left pending is set back to success before it goes on. An error stays in the result,
    // where step_start_failed reads it.
    if (job->result == TARN_S_PENDING) {
        job->result = TARN_S_OK;
    }
    stepjob_continue(env, job, state, &kRunStepDesc, 0);
}

bool scan_running(const TopologyState* state)
{
    // A detached scan has no request any more, but its job still waits for an operation and uses
    // the scan table, so no other scan may start.
    return state->scan_request != nullptr || state->detached != 0;
}

TARN_ASYNC_REQUEST* scan_end_request(const TopologyState* state)
{
    // What a caller can wait on to know that the scan has really ended: its request, or the drain
    // request once the scan is detached. Null when no scan is running.
    return state->scan_request != nullptr ? state->scan_request : state->drain_request;
}

void call_off_scan_at_stop(TARN_ENV* env, TopologyState* state)
{
    if (state->scan_request == nullptr) {
        return;
    }
    // The flag is set before the datagrams are called off, so that the steps driven by their
    // completions already find it.
    state->abort = 1;
    call_off_scan(env, state);
    bool reading = false;
    each_slave(state->scan, [&](TARN_TOPOLOGY_ADAPTER&, TARN_BUS_SLAVE& slave) {
        // A slave with an EEPROM request is being read from its SII, which call_off_scan does not
        // interrupt. Such a read decides whether the scan has to be detached or can simply run to
        // its end.
        reading = reading || slave.eeprom != nullptr;
    });
    TARN_ASYNC_REQUEST* drain = nullptr;
    if (!reading || TARN_FAILED(make_request(env, &drain))) {
        return; // the scan ends at its next abort check
    }
    // Said here because the requester hears of the end now. finish_aborted sees the detached mark
    // and does not say it again.
    raise(env, kEventAborted, TARN_E_ABORTED);
    topology_publish_status(env, state, TARN_E_ABORTED);
    state->drain_request = drain;
    // Set before the request is taken out and completed, so that scan_running stays true
    // throughout and the table is not handed to a new scan while a read is still under way.
    state->detached = 1;
    TARN_ASYNC_REQUEST* request = state->scan_request;
    state->scan_request = nullptr;
    asyncreq_complete(env, request, TARN_S_OK);
}

void call_off_scan(TARN_ENV* env, TopologyState* state)
{
    AdapterTable* table = state->scan;
    for (std::uint32_t a = 0; a < table->count; ++a) {
        TARN_TOPOLOGY_ADAPTER& adapter = table->entries[a];
        if (adapter.request != nullptr) {
            service_call(env, SVC_SCHEDULER_TRANSFER_ABORT, adapter.request, TARN_E_ABORTED);
        }
        for (std::uint32_t p = 0; adapter.slaves != nullptr && p < adapter.slave_count; ++p) {
            TARN_BUS_SLAVE& slave = adapter.slaves[p];
            // A command without an EEPROM request marks a plain datagram. SII reads and explicit
            // checks have a request but no command of this module, and calling them off as a
            // transfer would be wrong. The records stay as they are: the ordinary completions
            // release them.
            if (slave.request != nullptr && slave.command != nullptr && slave.eeprom == nullptr) {
                service_call(env, SVC_SCHEDULER_TRANSFER_ABORT, slave.request, TARN_E_ABORTED);
            }
        }
    }
}

TARN_RESULT start_count(TARN_ENV* env, TopologyState* state, TARN_TOPOLOGY_ADAPTER* adapter)
{
    // Shared by the counting passes and the re-count, so it touches the adapter entry and not the
    // pass counters, which are up to the caller.
    adapter->count_result = TARN_S_OK;
    adapter->slave_count = 0;
    // The working counter is written straight into slave_count: each slave that carries out the
    // broadcast read adds 1, so five slaves give a count of 5. The byte read is not needed, hence
    // no read buffer. The route must exist before this is called.
    TARN_RESULT result =
        queue_datagram(env, state, adapter->route, kBrd, std::uint32_t{kRegisterType} << 16, 1,
                       nullptr, nullptr, &adapter->slave_count, count_callback, &adapter->linked,
                       &adapter->command, &adapter->request);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_ASYNCREQ_ADD_TASK, adapter->request, &kCountDoneDesc,
                          reinterpret_cast<std::uintptr_t>(adapter));
    // After a failure no topology_count_done will come for this entry, so its fields are cleared
    // here and the caller must not count it as pending.
    if (TARN_FAILED(result)) {
        service_call(env, SVC_SCHEDULER_TRANSFER_ABORT, adapter->request, result);
        adapter->request = nullptr;
        adapter->command = nullptr;
    }
    return result;
}

TARN_RESULT topology_run_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TopologyState* state = state_of(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // A nonzero argument is the address of the record or request that has completed, and belongs
    // to the handler of the step that waits. Without a handler the task is dropped: the scan it
    // belonged to has moved on or ended.
    if (argument != 0) {
        if (state->completion != nullptr) {
            state->completion(env, state, argument);
        }
        return TARN_S_OK;
    }
    scan_drive(env, state);
    return TARN_S_OK;
}

TARN_RESULT topology_count_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TopologyState* state = state_of(context);
    auto* adapter = reinterpret_cast<TARN_TOPOLOGY_ADAPTER*>(argument);
    if (state == nullptr || adapter == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // The entry's request and command are released before the owner is told, because the owner may
    // start the next count on the same entry right away.
    TARN_ASYNC_REQUEST* request = adapter->request;
    adapter->request = nullptr;
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(request, &result);
    asyncreq_fire_completion(env, request);
    if (adapter->command != nullptr) {
        service_call(env, SVC_SCHEDULER_COMMAND_FREE, adapter->command);
        adapter->command = nullptr;
    }
    adapter->count_result = result;
    if (TARN_FAILED(result)) {
        raise(env, kEventCountFailed, adapter->number, static_cast<std::uint32_t>(result));
    }
    const AdapterTable* scan = state->scan;
    // Sorted by address. An entry that lies neither in the re-count's table nor in the scan's
    // current range is from a table no longer in use, and nobody is told.
    if (is_recount_adapter(state, adapter)) {
        recount_counted(env, state);
    } else if (state->completion != nullptr && adapter >= scan->entries &&
               adapter < scan->entries + scan->count) {
        state->completion(env, state, argument);
    }
    return TARN_S_OK;
}

TARN_RESULT topology_on_autorecovery_start(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST** chain)
{
    TopologyState* state = state_of(context);
    if (chain == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Nothing is added to the chain when the module is closed or a further scan is already
    // waiting: one pending scan covers any number of requests, as it starts after the one under
    // way.
    if (state == nullptr || state->closed != 0 ||
        (scan_running(state) && state->pending_request != nullptr)) {
        return TARN_S_OK;
    }
    state->abort = 0;
    TARN_ASYNC_REQUEST* request = nullptr;
    const TARN_RESULT made = make_request(env, &request);
    if (TARN_FAILED(made)) {
        return made;
    }
    // The request that auto-recovery's chain ended with so far. The scan starts after it, and the
    // new request takes its place as the end of the chain, so later parts of the run wait for the
    // scan.
    TARN_ASYNC_REQUEST* before = *chain;
    if (scan_running(state)) {
        state->pending_request = request;
        state->wait_request = before;
    } else {
        state->scan_request = request;
        begin_scan(env, state, step_start, before);
    }
    *chain = request;
    // Tells auto-recovery that the chain has grown by a request that is still open, in contrast to
    // TARN_S_OK, which leaves it as it was.
    return TARN_S_PENDING;
}

TARN_RESULT topology_on_autorecovery_abort(TARN_ENV* env, void* context)
{
    TopologyState* state = state_of(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    // Sets the flag without stopping anything by itself: the scan ends at its next check, after
    // the operations under way have returned.
    state->abort = 1;
    // The event is meant for those who take part in a running scan, so it is left out when there
    // is none.
    if (scan_running(state)) {
        service_broadcast(env, SVC_TOPOLOGY_EVT_ABORT);
    }
    return TARN_S_OK;
}

TARN_RESULT topology_start_scan(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TopologyState* state = state_of(context);
    // A scan that may not start is not an error: the call succeeds and leaves the caller's request
    // pointer as it was, so the caller has to set it to null beforehand in order to tell the two
    // apart.
    if (state == nullptr || state->cyclic_running != 0 || scan_running(state) ||
        state->closed != 0) {
        return TARN_S_OK;
    }
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_RESULT result = make_request(env, &request);
    if (TARN_FAILED(result)) {
        return result;
    }
    // With this task the request's completion is fired in topology_scan_done, and that releases
    // it. Until the task is in place nobody would do so, which is why the failure below releases
    // the request directly.
    result = service_call(env, SVC_ASYNCREQ_ADD_TASK, request, &kScanDoneDesc,
                          reinterpret_cast<std::uintptr_t>(request));
    if (TARN_FAILED(result)) {
        service_call(env, SVC_ASYNCREQ_RELEASE, request);
        return result;
    }
    if (argument != 0) {
        *reinterpret_cast<TARN_ASYNC_REQUEST**>(argument) = request;
    }
    state->abort = 0;
    // Makes step_dl_broadcast of this very scan send the port broadcast, whatever the countdown
    // stood at.
    state->dl_countdown = 1;
    state->scan_request = request;
    begin_scan(env, state, step_adapters, nullptr);
    return TARN_S_OK;
}

// After a scan that SVC_TOPOLOGY_START_SCAN started (argument: its request, which goes now), and
// after every scan with a pending one (argument 0): the pending scan starts.
TARN_RESULT topology_scan_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TopologyState* state = state_of(context);
    // Comes before the checks, because the request has to be let go even when the state is gone or
    // no scan is pending.
    if (argument != 0) {
        asyncreq_fire_completion(env, reinterpret_cast<TARN_ASYNC_REQUEST*>(argument));
    }
    // Another scan can have started between the posting of this task and its run. The pending one
    // then stays where it is, and the end of that scan posts this task again.
    if (state == nullptr || scan_running(state) || state->pending_request == nullptr) {
        return TARN_S_OK;
    }
    TARN_ASYNC_REQUEST* pending = state->pending_request;
    TARN_ASYNC_REQUEST* wait = state->wait_request;
    // Taken out of the state first, so that the place is free for a further request while this
    // scan runs.
    state->pending_request = nullptr;
    state->wait_request = nullptr;
    if (state->closed != 0) {
        // The module was closed in the meantime. The request is completed with an error and not
        // just dropped, since auto-recovery's chain may be waiting for it.
        asyncreq_complete(env, pending, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    state->scan_request = pending;
    begin_scan(env, state, step_start, wait);
    return TARN_S_OK;
}

} // namespace tarn::topology
