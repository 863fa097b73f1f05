// Commands, command lists and the frame layout of the frame scheduler (module 0x10).
//
// A command is one EtherCAT datagram: address, command type, data length, where the data to send
// comes from and where the answer goes. A command list gathers the datagrams of one frame. The
// scheduler builds a list's frame directly in a chain of driver buffers (frame header, then each
// datagram whole in one buffer: a datagram that does not fit the rest of a buffer starts a new
// one), and fills it from the commands' sources just before it leaves, once per channel.
//
// Each master and executor environment has its own scheduler state with its pools of commands,
// lists and transfers; in the RT executor environment each pool holds at most 100 records, taken
// when the state is made, so the frame path allocates nothing.
#pragma once

#include "pktdrv/pktdrv.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "transport/commands/commands_services.h"
#include "transport/router/router_services.h"

#include <cstdint>

struct TARN_ELEMENT_POOL;

inline constexpr std::uint8_t TARN_COMMAND_KIND_COMMAND = 0;
inline constexpr std::uint8_t TARN_COMMAND_KIND_LIST = 1;

inline constexpr std::uint32_t TARN_COMMAND_MAX_DATA_LENGTH = 1486;
inline constexpr std::uint32_t TARN_COMMAND_MAX_SIZE = 1498;
inline constexpr std::uint32_t TARN_FRAME_DEFAULT_MAX_SIZE = 1514;
inline constexpr std::uint32_t TARN_FRAME_HEADER_BYTES = 16;
inline constexpr std::uint32_t TARN_DATAGRAM_OVERHEAD_BYTES = 12;
// Pool size of each kind of record in the RT executor environment.
inline constexpr std::uint32_t TARN_SCHEDULER_RT_POOL_SIZE = 100;

// One datagram, as a module hands it to the scheduler.
struct TARN_COMMAND {
    std::uint8_t kind;       // TARN_COMMAND_KIND_COMMAND; a list has 1 in the same first byte
    std::uint32_t size;      // data length + 12 (datagram header and working counter), <= 1498
    std::uint32_t use_count; // transfers and list members that hold it in flight
    std::uint32_t address;   // ADP low half and ADO high half, or a logical address
    TARN_COMMAND_TYPE command_type;
    std::uint32_t retry_count;
    std::uint8_t* read_destination;
    std::uint8_t* header_destination;
    std::uint16_t* wkc_destination;
    TARN_COMMAND_CALLBACK completion;
    void* completion_context;
    const std::uint8_t* write_source;
    const std::uint8_t* header_source;
    const std::uint16_t* wkc_source;
    std::uint8_t armed; // the sources go into the frame at the next fill, once
    TARN_COMMAND_CALLBACK prepare;
    void* prepare_context;
};

// The datagrams of one frame.
struct TARN_COMMAND_LIST {
    std::uint8_t kind;  // TARN_COMMAND_KIND_LIST
    std::uint32_t size; // 16 + the sizes of the members: the frame up to the last WKC
    std::uint32_t use_count;
    std::uint32_t owner_tag;
    TARN_TRANSFER* members; // the member entries in datagram order, linked through link
    std::uint8_t* header_destination;
    TARN_FRAME_CALLBACK answer;
    void* answer_context;
    const std::uint8_t* header_source;
    TARN_FRAME_CALLBACK frame;
    void* frame_context;
};

// The scheduler's unit of work; the same record serves as a member entry of a list, where it
// carries one command and has no request.
struct TARN_TRANSFER {
    std::uint32_t use_count;
    void* carried; // TARN_COMMAND or TARN_COMMAND_LIST, told apart by the first byte
    std::uint8_t retry_count;
    std::uint8_t priority; // 0 lowest to 15 highest
    std::uint64_t queueing_timeout;
    std::uint64_t queueing_deadline;
    std::uint64_t transferring_timeout;
    std::uint64_t transferring_deadline;
    TARN_FRAME_BUFFER* frame_buffer; // a prepared frame sent as it is
    std::uint32_t route_kind;        // the kind the scheduler makes the route from; 0: given
    TARN_ROUTE* route;
    std::uint8_t route_given;
    std::uint8_t request_owned;
    TARN_ASYNC_REQUEST* request_record; // kept across re-use of the record
    TARN_ASYNC_REQUEST* request_handle;
    TARN_RESULT result;
    TARN_TRANSFER* link;
    // Raised by every queueing, kept across re-use: an abort that travels to the RT executor
    // names the queueing it meant, so it never acts on a later use of the same record.
    std::uint32_t serial;
    // The environment's transfers that callers hold a handle of (allocated, not yet released):
    // a handle is taken only when it names one of them.
    TARN_TRANSFER* live_previous;
    TARN_TRANSFER* live_next;
    // The scheduler made it to carry single commands merged into one frame; its list's members
    // are the queued transfers, each answered with the frame's result when it ends.
    std::uint8_t merged;
    // Hardware-scheduled build: frame buffer is the chain the driver holds (sent, not yet
    // handed back); completion then forgets it instead of giving it back.
    std::uint8_t buffer_with_driver;
};

// A chain of transfers with head and tail; the transfers are linked through link.
struct TARN_TRANSFER_LIST {
    TARN_TRANSFER* head;
    TARN_TRANSFER* tail;
};

inline constexpr std::uint32_t TARN_TRANSFER_PRIORITIES = 16;

// An abort on its way from another environment to the RT executor. It belongs to the
// environment that made it; the RT job reads it, writes its answer and then sets done, after
// which the maker alone frees it.
struct TARN_TRANSFER_ABORT {
    TARN_TRANSFER* transfer;
    std::uint32_t serial; // the queueing the abort meant
    TARN_RESULT code;
    TARN_RESULT answer; // 0: aborted; 0x8002: the RT executor held no such queueing
    std::uint32_t done; // read and written atomically
    TARN_TRANSFER_ABORT* next;
};

// The scheduler's context in one environment.
struct TARN_SCHEDULER_STATE {
    TARN_ENV* env; // tells this environment's state from a parent's copied context
    TARN_ELEMENT_POOL* command_pool;
    TARN_ELEMENT_POOL* list_pool;
    TARN_ELEMENT_POOL* transfer_pool;
    std::uint32_t executor_classes; // 0 in the master environment
    std::uint32_t max_frame_size;
    std::uint64_t default_queueing_timeout;
    std::uint64_t default_transferring_timeout;
    // Transfers queued here and not yet handed to the RT executor; in the RT environment, the
    // transfers sent in the current scheduling run.
    TARN_TRANSFER_LIST waiting;
    std::uint8_t hold;
    TARN_TRANSFER_LIST priority_queues[TARN_TRANSFER_PRIORITIES]; // RT environment only
    TARN_TRANSFER_LIST in_flight;                                 // RT environment only
    std::uint64_t next_cycle_start;                               // 0 until timed send sets it
    TARN_TRANSFER* live;         // transfers allocated here and not yet released
    TARN_TRANSFER_ABORT* aborts; // aborts posted from here, freed once done

    // Packing (RT environment): frames go out highest priority first within the byte budget of
    // the current cycle. Prepared frames (buffer flag 0x100) wait in queues of their own.
    TARN_TRANSFER_LIST prepared_queues[TARN_TRANSFER_PRIORITIES];
    std::uint32_t budget;               // bytes that may still leave in this cycle
    std::uint64_t requested_cycle_time; // the last SVC_SCHEDULER_SET_CYCLE_TIME here
    std::uint8_t run_posted;
    std::uint8_t prepared_posted;
    // RT environment: the master's last channel closed; what comes from now on ends at once,
    // since no cycle will carry it or see it expire. Cleared when a channel opens again.
    std::uint8_t link_lost;
    // Settings ("scheduler." keys; their defaults until the keys are read).
    std::uint8_t once_per_cycle;
    std::uint8_t all_at_once;
    std::uint32_t queueing_cycles;
    std::uint32_t queueing_microseconds;
    std::uint32_t transferring_cycles;
    std::uint32_t transferring_microseconds;
    std::uint32_t retries;
    std::uint32_t adjust_window_power;
    std::uint32_t adjust_gain_power;
    // Timed send (RT environment): the cycle whose correction the next scheduling run makes (0
    // once made) and the correction collected for it.
    std::uint64_t timed_send_cycle;
    std::int64_t adjust;
    // Master environment: the maximum frame size cyclic start took for every executor state, and
    // the settings' propagation under way for a cyclic start or stop.
    std::uint32_t max_frame_size_in_effect;
    TARN_SYNC_QUEUE* settings_queue;
    TARN_ASYNC_REQUEST* settings_request;
    // 1 in the hardware-scheduled build: single commands go to the driver's send scheduler as
    // bare datagrams at acceptance, answers come back in the sent buffers.
    std::uint8_t hardware;
};

// Values of a new transfer record.
inline constexpr std::uint8_t TARN_TRANSFER_DEFAULT_PRIORITY = 8;
inline constexpr std::uint64_t TARN_TRANSFER_NO_TIMEOUT = ~std::uint64_t{0};
inline constexpr std::uint32_t TARN_TRANSFER_DEFAULT_ROUTE_KIND = 1;
inline constexpr std::uint64_t TARN_SCHEDULER_DEFAULT_QUEUEING_TIMEOUT_NS = 1000000000ull;
inline constexpr std::uint64_t TARN_SCHEDULER_MIN_TRANSFERRING_TIMEOUT_NS = 50000000ull;
inline constexpr std::uint32_t TARN_SCHEDULER_NO_BUDGET_LIMIT = 0xFFFFFFFFu;

// The frame scheduler's timed-send correction of a cycle from the adjust it collected: the adjust
// shifted right (arithmetic) by the gain power, limited to plus or minus the cycle shifted right by
// the window power. The scheduler passes (cycle, -correction) to SVC_ROUTER_TIMED_SEND_ADJUST.
inline std::int64_t scheduler_timed_send_correction(std::uint64_t cycle, std::int64_t adjust,
                                                    std::uint32_t window_power,
                                                    std::uint32_t gain_power)
{
    if (adjust == 0) {
        return 0;
    }
    const auto window = window_power < 64 ? static_cast<std::int64_t>(cycle >> window_power) : 0;
    const std::int64_t step = gain_power < 64 ? adjust >> gain_power : (adjust < 0 ? -1 : 0);
    return step < -window ? -window : (step > window ? window : step);
}
// No frame is started with this budget or less: a frame header alone costs it.
inline constexpr std::uint32_t TARN_SCHEDULER_FRAME_COST = 16;
inline constexpr std::uint32_t TARN_SCHEDULER_BYTES_PER_MICROSECOND = 12;
// The largest maximum frame size: what the wire carries, an Ethernet frame of 1514 bytes without
// its check sequence (the packet driver refuses anything longer, the whole list it came in).
inline constexpr std::uint32_t TARN_FRAME_LARGEST_MAX_SIZE = 1514;
// The smallest: the frame header and one datagram without data.
inline constexpr std::uint32_t TARN_FRAME_SMALLEST_MAX_SIZE = 28;

// Records the scheduler's commands and lists: the per-environment state with each master and
// executor environment, the services of this header's table and the fill hook in RT.
TARN_RESULT commands_module_entry(TARN_ENV* env, void* module_context);

// Records the transfer and queue services of the same module (transfers.cpp).
TARN_RESULT transfers_record(TARN_ENV* env);

// Frees what the transfer side of a state still holds: aborts posted from it.
void transfers_state_free(TARN_ENV* env, TARN_SCHEDULER_STATE* state);

// The environment's own scheduler state, or null.
TARN_SCHEDULER_STATE* scheduler_state_of(TARN_ENV* env, void* context);

// Resets a transfer record as new (priority 8, no deadlines, route kind 1, result 0x8601),
// keeping its request record and handle.
void scheduler_transfer_reset(TARN_TRANSFER* transfer);

// A transmit buffer through the transfer's route, making the route from its kind on first use.
TARN_RESULT scheduler_transfer_get_buffer(TARN_ENV* env, TARN_TRANSFER* transfer,
                                          std::uint32_t flags, TARN_FRAME_BUFFER** buffer);

// Builds the frame of a transfer that carries a list in driver buffers taken through its route
// (or sends its prepared frame as it is) and hands it to SVC_ROUTER_TRANSMIT. On failure the
// chain goes back through the route and a route the scheduler made is freed and forgotten.
TARN_RESULT commands_build_frame(TARN_ENV* env, TARN_TRANSFER* transfer);

// Writes the one datagram of a transfer that carries a command into a buffer of its own, without
// frame header (the hardware send scheduler carries it), and fills it at once. The buffer is
// stored as the transfer's frame buffer.
TARN_RESULT commands_write_single_datagram(TARN_ENV* env, TARN_TRANSFER* transfer);

// The fill of a list's frame before it leaves on a channel: frame callback, header source, and
// for every datagram its prepare callback and, when armed, its sources.
TARN_RESULT commands_fill_frame(TARN_ENV* env, TARN_TRANSFER* transfer, TARN_FRAME_BUFFER* first,
                                std::uint32_t channel);

// Queues a transfer (the queueing services): with request out holding a handle, that transfer
// again; without request out the call blocks until it has completed (master environment only,
// 0x8015 elsewhere) and returns its result.
TARN_RESULT scheduler_enqueue_transfer(TARN_ENV* env, TARN_SCHEDULER_STATE* state, void* object,
                                       TARN_SYNC_QUEUE** queue, TARN_ASYNC_REQUEST** request_out);

// The RT executor takes a chain of transfers (linked through link) in order: each is busy from
// now on, gets its queueing deadline, has its commands armed and waits in the queue of its
// priority, first in first out, for the scheduling run.
void scheduler_accept(TARN_SCHEDULER_STATE* state, TARN_TRANSFER* chain);

// Completes a transfer with a result: its buffer and a route it did not bring go back, the use
// counts fall, and a request it owns completes in the caller's context.
void scheduler_transfer_complete(TARN_ENV* env, TARN_SCHEDULER_STATE* state,
                                 TARN_TRANSFER* transfer, TARN_RESULT result);

// The packing side of the module (scheduler.cpp): cycle time and budget, the scheduling runs,
// answers, expiry and retries.
TARN_RESULT scheduler_record(TARN_ENV* env, bool hardware);

// The hardware-scheduled build's entry: records the module's tables, with the hardware rows of
// scheduler_hw.cpp, when "master.hwscheduler.enable" is 1.
TARN_RESULT scheduler_hw_module_entry(TARN_ENV* env, void* module_context);

// Records the rows only the hardware-scheduled build has (scheduler_hw.cpp).
TARN_RESULT scheduler_hw_record(TARN_ENV* env);

// Hardware-scheduled build, at acceptance: writes each single command of the list into a bare
// datagram and hands all of them to channel 0's driver in one chain; they are in flight after.
void scheduler_hw_send_singles(TARN_ENV* env, TARN_SCHEDULER_STATE* state,
                               TARN_TRANSFER_LIST& singles);

// Hardware-scheduled build: checks and copies an answer (a bare datagram or a list's frame);
// a failed check completes the transfer at once.
TARN_RESULT scheduler_hw_frame_received(TARN_ENV* env, TARN_SCHEDULER_STATE* state,
                                        TARN_TRANSFER* transfer, TARN_FRAME_BUFFER* chain,
                                        std::uint32_t channel, std::uint8_t complete);

// Hardware-scheduled build: checks and copies the answer of a bare datagram, the datagram at the
// start of the buffer, against its command (0x8037 when the buffer is shorter or its length field
// differs).
TARN_RESULT scheduler_hw_copy_single(TARN_ENV* env, const TARN_COMMAND* command,
                                     TARN_FRAME_BUFFER* chain, std::uint32_t channel,
                                     std::uint32_t flag);

// Records the modules' tables of one build (commands.cpp).
TARN_RESULT commands_record_build(TARN_ENV* env, bool hardware);

// Copies the settings an executor environment's state takes from the master's when it is made:
// the two packing flags, the timed-send correction powers and the retry value.
void scheduler_copy_settings(TARN_SCHEDULER_STATE* to, const TARN_SCHEDULER_STATE* from);

// The byte budget of a cycle time: 12 bytes per whole microsecond of its low 32 bits; all ones
// for all ones.
std::uint32_t scheduler_budget_of(std::uint64_t cycle_time);
// What a list frame costs on a route of that many entries.
std::uint64_t scheduler_frame_cost(std::uint32_t entries, std::uint32_t list_size);

// The default time-outs of cyclic operation from the settings and the cycle time: the
// microsecond keys when not 0, else so many cycles; the transferring one at least 50 ms when
// counted in cycles.
std::uint64_t scheduler_cyclic_queueing_timeout(const TARN_SCHEDULER_STATE* state,
                                                std::uint64_t cycle_time);
std::uint64_t scheduler_cyclic_transferring_timeout(const TARN_SCHEDULER_STATE* state,
                                                    std::uint64_t cycle_time);
// The default transferring time-out without cyclic operation: two offline cycles, at least 50 ms.
std::uint64_t scheduler_offline_transferring_timeout(std::uint64_t offline_cycle_time);

// Checks a received frame against the list the transfer carries, whole and before anything is
// copied: 0x8035 for a frame shorter than the list or with another EtherCAT length, 0x8038 when
// the frame ends before the last datagram, and for each datagram 0x8016 when its command is not
// the one sent, 0x8037 when its length is not, 0x8038 when its more-follows bit is not.
TARN_RESULT scheduler_check_answer(const TARN_COMMAND_LIST* list, TARN_FRAME_BUFFER* chain);

// Checks one answered datagram against its command: its command (0x8016), its length field + 12
// = the command's size (0x8037) and its more-follows bit (0x8038; none for a bare datagram,
// more_follows -1).
TARN_RESULT scheduler_check_datagram(const TARN_COMMAND* command, const std::uint8_t* datagram,
                                     int more_follows);

// Checks a received frame against the list (scheduler_check_answer) and only then copies headers,
// data and working counters to the commands' destinations, calling their callbacks: a frame
// that fails its check delivers nothing.
TARN_RESULT scheduler_copy_answer(TARN_ENV* env, const TARN_COMMAND_LIST* list,
                                  TARN_FRAME_BUFFER* chain, std::uint32_t channel,
                                  std::uint32_t flag);
// The copying half of scheduler_copy_answer, for a frame that passed scheduler_check_answer
// against the list already.
TARN_RESULT scheduler_copy_checked_answer(TARN_ENV* env, const TARN_COMMAND_LIST* list,
                                          TARN_FRAME_BUFFER* chain, std::uint32_t channel,
                                          std::uint32_t flag);

// Checks one answered datagram against its command (length field + 12 = the command's size,
// else 0x8037) and copies header, data and working counter back, then calls the completion.
TARN_RESULT scheduler_copy_datagram(TARN_ENV* env, const TARN_COMMAND* command,
                                    std::uint8_t* datagram, std::uint32_t channel,
                                    std::uint32_t flag);

// Sets the maximum frame size of a state after checking it: outside the smallest and largest
// maximum frame size it is refused with 0x8002 and the state keeps its value.
TARN_RESULT scheduler_set_max_frame_size(TARN_SCHEDULER_STATE* state, std::uint32_t size);

// The end of a merged transfer with its frame's result: each member single command is queued
// again when the frame timed out and its retries last, else completed with the result; the
// merged transfer and its list go back to their pools.
void scheduler_merged_done(TARN_ENV* env, TARN_SCHEDULER_STATE* state, TARN_TRANSFER* merged,
                           TARN_RESULT result);

// Takes a transfer out of whichever RT list holds it (a priority queue, a prepared-frame queue,
// the in-flight list); false when none does.
bool scheduler_rt_unlink(TARN_SCHEDULER_STATE* state, const TARN_TRANSFER* transfer);

// Releases a transfer: its route, its request, then the record back to the pool.
TARN_RESULT scheduler_transfer_release(TARN_ENV* env, TARN_SCHEDULER_STATE* state,
                                       TARN_TRANSFER* transfer);
