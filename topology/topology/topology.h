// Topology module (module 0x28): the bus scan, the adapter-order matching, the query services, the
// process-image variables and the network state. Its record and what its files share.
//
// Where things run. The hooks of the master's events (configuration load and unload, start step,
// shutdown, cyclic start and stop) run in the master environment and hand everything that touches
// the tables or the slave buffers to the work executor, where the scan runs as one step job
// (runtime/stepjob) kept in the record: its steps issue datagrams, SII reads and checks in batches
// and pause; the completions come back as SVC_TOPOLOGY_RUN_STEP tasks with the record they
// concern, and the batch's last one resumes the job. Fields marked "work" are touched only on the
// work executor; the others are written before the work executor's first use of them (the start
// step, a configuration load) and read there after a task hand-over.
//
// Memory: the adapter tables, the slave buffers and the routes belong to the work executor's
// environment (its heap and pools) and are freed there; the published block to the master's.
#pragma once

#include "core/registrar/registrar.h"
#include "runtime/stepjob/stepjob.h"
#include "topology/topology/topology_services.h"

#include <cstdint>

struct TARN_PI_AREA_CLIENT;
struct TARN_PI_TRIGGER;
struct TARN_TASK_NODE;

namespace tarn::topology {

// Events of the module (severity in the top nibble).
inline constexpr std::uint32_t kEventAllFailed = 0x10280003;       // adapters, slaves
inline constexpr std::uint32_t kEventInvalid = 0x10280004;         // adapters, slaves, unknown
inline constexpr std::uint32_t kEventAlStatusFailed = 0x10280006;  // adapter, position, code
inline constexpr std::uint32_t kEventStationFailed = 0x10280007;   // adapter, position, code
inline constexpr std::uint32_t kEventBroadcastFailed = 0x10280008; // adapter, code
inline constexpr std::uint32_t kEventNoBuffer = 0x10280009;
inline constexpr std::uint32_t kEventUnknownSlave = 0x1028000A;       // adapter, position
inline constexpr std::uint32_t kEventVariableFailed = 0x1028000B;     // code
inline constexpr std::uint32_t kEventRoutingFailed = 0x1028000C;      // code
inline constexpr std::uint32_t kEventAdapterRouteFailed = 0x1028000D; // code
inline constexpr std::uint32_t kEventCountFailed = 0x1028000E;        // adapter, code
inline constexpr std::uint32_t kEventDlStatusFailed = 0x1028000F;     // adapter, position, code
inline constexpr std::uint32_t kEventSiiFailed = 0x10280010;          // adapter, position, code
inline constexpr std::uint32_t kEventDlControlFailed = 0x10280011;    // adapter, position, code
inline constexpr std::uint32_t kEventDlWriteFailed = 0x10280012;      // adapter, position, code
// What differs from the configuration, raised once per change: the station address of the first
// configured slave that is not on the bus (0: none), how many are not, how many slaves of the
// bus match none.
inline constexpr std::uint32_t kEventDifferences = 0x10280013;
inline constexpr std::uint32_t kEventAborted = 0x20280001;     // code
inline constexpr std::uint32_t kEventStationChanged = 0x20280003; // adapter, position, now|was<<16
inline constexpr std::uint32_t kEventNoSlaves = 0x20280002;    // adapters
inline constexpr std::uint32_t kEventSucceeded = 0x40280005;   // adapters, slaves, hot-plug
inline constexpr std::uint32_t kEventDlCorrected = 0x40280012; // adapter, position, old|new<<16
// The master module's events that the scan raises when what they report changes.
inline constexpr std::uint32_t kEventLinkStatus = 0x40030001;         // 1 slaves found, 0 none
inline constexpr std::uint32_t kEventConfigurationValid = 0x40030002; // 1 valid, 0 invalid

// ESC registers the scan touches.
inline constexpr std::uint16_t kRegisterType = 0x0000;
inline constexpr std::uint16_t kRegisterStation = 0x0010;
inline constexpr std::uint16_t kRegisterDlControlLoop = 0x0101;
inline constexpr std::uint16_t kRegisterDlStatus = 0x0110;
inline constexpr std::uint16_t kRegisterAlStatus = 0x0130;
// The loop byte the scan sets: every port "auto close".
inline constexpr std::uint8_t kLoopAutoClose = 0x55;
// The identity's place in the SII: words 8 to 15.
inline constexpr std::uint32_t kSiiIdentityOffset = 16;
inline constexpr std::uint32_t kSiiIdentityBytes = 16;

// Link status and configuration verdict.
inline constexpr std::uint8_t kLinkSlavesFound = 1;
inline constexpr std::uint8_t kLinkNoAnswer = 0x80;
inline constexpr std::uint8_t kVerdictValid = 1;
inline constexpr std::uint8_t kVerdictInvalid = 0x80;
// The lock bit of the transitions' query that an invalid configuration sets.
inline constexpr std::uint8_t kLockInvalidConfiguration = 0x10;

// From this many failed scans in a row on, the active table is emptied too.
inline constexpr std::uint32_t kFailuresThatEmpty = 3;
// Counting passes of a scan at most.
inline constexpr std::uint32_t kCountingPasses = 3;
// A change of the bus makes the DL control broadcast run again this many scans later.
inline constexpr std::uint32_t kDlCountdownAfterChange = 5;

// The settings (INI keys of the master's section).
struct Settings {
    std::uint32_t max_adapters;          // "master.maxadapters"
    std::uint32_t force_full_validation; // "topology.forcefullvalidation"
    std::uint32_t max_concurrent;        // "topology.maxconcurrentcmds"
    std::uint32_t retries;               // "sendscheduler.retries"
    std::uint8_t disable_invalid_lock;   // "transition.disableInvalidConfigurationLock"
};

// One of the two adapter tables and the slave buffer it uses.
struct AdapterTable {
    TARN_TOPOLOGY_ADAPTER* entries;
    std::uint32_t count;
    std::uint32_t capacity;
    std::int32_t first; // index of the chain's first adapter, -1: no chain
    TARN_BUS_SLAVE* slaves;
    std::uint32_t slave_capacity;
};

struct TopologyState;

// The hand-over record of one of the master's life-cycle steps that the module takes part in
// (master/ready/master_step.h): each step keeps its own request, because the master runs the
// configuration unload while its shutdown step still waits.
struct LifeStep {
    TopologyState* state;
    TARN_ASYNC_REQUEST* step_request;
    // The chain's request that the step's body runs behind: the body's task gets no result of
    // it, so the body reads whether an earlier module's part of the step failed from here.
    TARN_ASYNC_REQUEST* behind;
};

// What the runner does with the completion of one operation of the running step (its argument:
// the slave or adapter record, or the request).
using Completion = void (*)(TARN_ENV* env, TopologyState* state, std::uintptr_t argument);

struct TopologyState {
    TARN_ENV* master;
    Settings settings;
    // What a configuration load counted (master), for the work executor to take over.
    std::uint16_t loaded_count;
    std::uint32_t loaded_mandatory;

    // Work.
    std::uint16_t configured_count; // configured slaves of the loaded configuration
    std::uint32_t mandatory_count;  // of them, those without the hot-plug mark
    TARN_STEP_JOB scan_job;
    Completion completion;  // of the running step's operations
    const void* slave_step; // the running slave step's description
    AdapterTable tables[2];
    AdapterTable* scan;   // the table the running scan fills
    AdapterTable* active; // the last completed scan
    std::uint32_t matched_count;
    std::uint32_t total_slaves;
    std::uint8_t link_status;
    std::uint8_t verdict;
    std::uint32_t reported_difference; // what the log was told last (work), 0: nothing wrong
    std::uint32_t seen_difference;     // what the last scan found (work), said when it stays
    std::uint32_t previous_broadcast_total;
    std::uint32_t adapter_cursor;
    std::uint32_t slave_cursor;
    std::uint32_t counting_pass;
    std::uint32_t dl_countdown;
    std::uint32_t completed;
    std::uint32_t pending;
    std::uint32_t failed_adapters;
    TARN_RESULT first_count_error;
    std::uint8_t cyclic_running;
    std::uint8_t full_scan;
    std::uint8_t abort;
    std::uint8_t closed; // the master shuts down: no more scans, no more publishing
    std::uint32_t failure_count;
    std::uint32_t unchanged_count;
    TARN_ASYNC_REQUEST* scan_request; // of the running scan
    // A scan called off while SII reads were in flight: its request completed already (so that
    // auto-recovery's run could end), its job ends once the reads have come back; until then it
    // still counts as running, and the jobs that must wait for it wait for the drain request.
    std::uint8_t detached;
    TARN_ASYNC_REQUEST* drain_request;
    TARN_ASYNC_REQUEST* pending_request; // of a scan asked for while one runs
    TARN_ASYNC_REQUEST* wait_request;    // what the pending scan must wait for first
    TARN_RESULT waited_result;           // of the request a step waited for
    TARN_ROUTE* default_route;

    // The adapter-order matching (work).
    std::uint32_t eligible_count;
    std::uint32_t order_counter;
    std::uint32_t candidate_count;
    std::uint32_t best_order;
    std::uint32_t best_count;
    std::uint32_t match_pending;
    std::uint32_t match_completed;
    TARN_ASYNC_REQUEST* match_request;
    TARN_ASYNC_REQUEST* previous_subscriber;

    // The published variables: the inputs block (chain count, status, result, the chains) and
    // the control variable; written on the work executor through the writer.
    std::uint8_t* block;
    std::uint32_t block_bytes;
    std::uint32_t block_bit_offset;
    std::uint32_t control_bit_offset;
    std::uint32_t chain_slots; // chains that have variables
    TARN_PI_AREA_CLIENT* writer;
    std::uint32_t scan_status;
    TARN_RESULT scan_result;
    TARN_TASK_NODE* control_node;
    TARN_PI_TRIGGER* control_trigger;
    std::uint8_t published; // the variables exist

    // The re-count of a recovery still pending (work): adapters of its own with their routes,
    // kept until the work executor's environment goes; the counts still on their way.
    TARN_TOPOLOGY_ADAPTER* recount;
    std::uint32_t recount_count;
    std::uint32_t recount_capacity;
    std::uint32_t recount_pending;

    // The master's life-cycle steps in progress.
    LifeStep load_step;
    LifeStep unload_step;
    LifeStep shutdown_step;
};

// Byte offsets of the inputs block.
inline constexpr std::uint32_t kBlockChainCount = 0;
inline constexpr std::uint32_t kBlockStatus = 4;
inline constexpr std::uint32_t kBlockResult = 8;
inline constexpr std::uint32_t kBlockChains = 12;
inline constexpr std::uint32_t kChainBytes = 12; // output adapter, input adapter, slave count

TopologyState* state_of(void* context);

// Raises an event of the module (or the master module's).
void raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1 = 0, std::uint32_t p2 = 0,
           std::uint32_t p3 = 0);
// The same for an event that a broken segment brings about again and again (a slave-step failure
// for every slave of a lied count, say): counted (SVC_EVENTHANDLER_RAISE_COUNTED).
void raise_counted(TARN_ENV* env, std::uint32_t code, std::uint32_t p1 = 0, std::uint32_t p2 = 0,
                   std::uint32_t p3 = 0);

// The runner's descriptor and the one helper that drives the scan's job on.
extern const TARN_TASK_DESC kRunStepDesc;
void scan_drive(TARN_ENV* env, TopologyState* state);

// Tables (topology_tables.cpp, work).
// which 1: the active table, 0: the scan table. Slaves null, counts 0, routes freed, no chain;
// the scan table's counters too. The entries stay allocated.
void topology_reset_tables(TARN_ENV* env, TopologyState* state, int which);
// Frees both tables' entries and slave buffers (after a reset).
void topology_free_tables(TARN_ENV* env, TopologyState* state);
// Grows a table to n zeroed entries; 0x8001.
TARN_RESULT grow_table(TARN_ENV* env, AdapterTable* table, std::uint32_t n);
// Grows a table's slave buffer to n records; 0x8001.
TARN_RESULT grow_slaves(TARN_ENV* env, AdapterTable* table, std::uint32_t n);
// Chains the table's adapters in table order from adapter 0.
void chain_in_table_order(AdapterTable* table);
// The slave at (adapter index, position) of a table, null out of bounds.
TARN_BUS_SLAVE* slave_at(const AdapterTable* table, std::uint32_t adapter, std::uint32_t position);

// The scan (topology_scan.cpp, work).
TARN_RESULT topology_on_autorecovery_start(TARN_ENV* env, void* context,
                                           TARN_ASYNC_REQUEST** chain);
TARN_RESULT topology_on_autorecovery_abort(TARN_ENV* env, void* context);
TARN_RESULT topology_run_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);
TARN_RESULT topology_start_scan(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT topology_scan_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT topology_count_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
// Whether a scan runs; the deferred jobs of the master's events run once it has ended.
bool scan_running(const TopologyState* state);
// Calls off the running scan's datagrams in flight (their completions then run with 0x8041), so
// that a scan whose frames no longer leave (cyclic operation stopped under it, the master going)
// reaches its abort check. The SII reads end on the EEPROM module's own terms.
void call_off_scan(TARN_ENV* env, TopologyState* state);
// The request a job that must not run beside the scan waits for: the scan's, or, for a scan
// called off while its SII reads were in flight, the one completed when its job has ended.
TARN_ASYNC_REQUEST* scan_end_request(const TopologyState* state);
// At the cyclic stop: calls the scan off; when SII reads are still in flight (the EEPROM module
// ends them on its own terms), its request completes now with the abort's trace and its job
// drains the reads.
void call_off_scan_at_stop(TARN_ENV* env, TopologyState* state);
// Starts an adapter's slave count (the broadcast read of register 0x0000): its request gets
// SVC_TOPOLOGY_COUNT_DONE with the adapter.
TARN_RESULT start_count(TARN_ENV* env, TopologyState* state, TARN_TOPOLOGY_ADAPTER* adapter);

// The re-count check (topology_recount.cpp, work).
TARN_RESULT topology_on_autorecovery_check(TARN_ENV* env, void* context);
TARN_RESULT topology_recount_check(TARN_RESULT previous, TARN_ENV* env, void* context,
                                   std::uintptr_t argument);
// Whether the adapter is one of the re-count's; its count has come back.
bool is_recount_adapter(const TopologyState* state, const TARN_TOPOLOGY_ADAPTER* adapter);
void recount_counted(TARN_ENV* env, TopologyState* state);
// Frees the re-count's adapters and routes (the work executor's environment goes).
void free_recount(TARN_ENV* env, TopologyState* state);

// The matching (topology_match.cpp, work).
TARN_RESULT topology_on_identify(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST** request);
TARN_RESULT topology_match_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT topology_match_next(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT topology_match_verified(TARN_RESULT previous, TARN_ENV* env, void* context,
                                    std::uintptr_t argument);
// The pure parts of the matching, over a table alone.
// The next order of the table's adapters (the first: table order); 0x8805 when every order has
// been made.
TARN_RESULT next_adapter_order(AdapterTable* table);
// Whether the chain's order agrees with where each adapter's answers came back; 0x8805 if not.
TARN_RESULT check_adapter_order(const AdapterTable* table);

// Queries (topology_query.cpp).
TARN_RESULT topology_query_slave_flags(TARN_ENV* env, void* context, std::uint16_t fixed_address,
                                       std::uint32_t current, std::uint32_t target,
                                       std::uint8_t* flags);

// Process-image variables and the network state (topology_pi.cpp).
TARN_RESULT topology_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST** request);
// Work: writes the chain count, the status word, the result and (with a chain) the chains.
void topology_publish_status(TARN_ENV* env, TopologyState* state, TARN_RESULT result);
TARN_RESULT topology_get_network_state(TARN_ENV* env, void* context, std::uint16_t* state,
                                       std::uint16_t* chain0, std::uint16_t* chain1);
TARN_RESULT topology_get_active_slave_count(TARN_ENV* env, void* context, std::uint16_t* count);
// Master: the trigger and the control node go (shutdown).
void release_published(TARN_ENV* env, TopologyState* state);

// The query services' registrations, recorded by the module entry after its own table.
extern const TARN_MODULE_REGISTRATION kQueryRegistrations[];
extern const std::size_t kQueryRegistrationCount;

} // namespace tarn::topology

TARN_RESULT topology_module_entry(TARN_ENV* env, void* module_context);
