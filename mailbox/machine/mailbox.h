// The mailbox module (module 0x1F): the records behind mailbox_services.h and the module entry
// of the fixed module list.
//
// One mailbox context per configured slave with a mailbox protocol, made by the ENI reader and
// kept in the module's slave pool until the configuration is unloaded. Each context is driven by
// a state machine of its own (a step job): event bits are posted on the context and a WORK task
// runs the states one after another; a state that has queued an EtherCAT command waits for its
// completion. Everything of a context is touched on the master's WORK executor only, except what
// the ENI reader and the configuration load fill in before the module's start step.
#pragma once

#include "core/env/env.h"
#include "mailbox/machine/mailbox_services.h"
#include "master/systime/systime_services.h"
#include "runtime/stepjob/stepjob.h"

#include <cstdint>

struct TARN_COMMAND;
struct TARN_ELEMENT_POOL;
struct TARN_EVENT;
struct TARN_EVENT_CLIENT;
struct TARN_MAILBOX_ENDPOINT;
struct TARN_MAILBOX_PORT;
struct TARN_MSG_POOL;
struct TARN_SYSTIME_TIMER;
struct TARN_TASK_NODE;
struct TARN_MAILBOX_MODULE;

// The event bits of a context.
inline constexpr std::uint32_t TARN_MBX_EV_SEND = 0x001;
inline constexpr std::uint32_t TARN_MBX_EV_READ = 0x002;
inline constexpr std::uint32_t TARN_MBX_EV_READ_EXPECTED = 0x004;
inline constexpr std::uint32_t TARN_MBX_EV_POLL = 0x008;
inline constexpr std::uint32_t TARN_MBX_EV_STOP_ACK = 0x010;
inline constexpr std::uint32_t TARN_MBX_EV_ABORT_ALL = 0x020;
inline constexpr std::uint32_t TARN_MBX_EV_AL_STATE = 0x080;
inline constexpr std::uint32_t TARN_MBX_EV_REPEAT = 0x100;
inline constexpr std::uint32_t TARN_MBX_EV_REPEAT_CHECK = 0x200;
inline constexpr std::uint32_t TARN_MBX_EV_ALL = 0x3BF;

// The EtherCAT states as the AL status codes give them, as far as the mailbox tells them apart.
inline constexpr std::uint8_t TARN_MAILBOX_STATE_INIT = 1;
inline constexpr std::uint8_t TARN_MAILBOX_STATE_BOOT = 3;

// The protocol flags of a context, in this order.
enum TARN_MAILBOX_PROTOCOL : std::uint8_t {
    TARN_MAILBOX_PROTOCOL_AOE,
    TARN_MAILBOX_PROTOCOL_COE,
    TARN_MAILBOX_PROTOCOL_EOE,
    TARN_MAILBOX_PROTOCOL_FOE,
    TARN_MAILBOX_PROTOCOL_SOE,
    TARN_MAILBOX_PROTOCOL_VOE,
    TARN_MAILBOX_PROTOCOL_COUNT
};

// One mailbox layout of a slave as the ENI gives it.
struct TARN_MAILBOX_LAYOUT {
    std::uint32_t send_start;     // ESC address of the slave's receive mailbox (SM0), written
    std::uint32_t send_length;    // bytes
    std::uint32_t receive_start;  // ESC address of the slave's send mailbox (SM1), read
    std::uint32_t receive_length; // bytes
    std::uint32_t poll_time;      // ms; 0: the mailbox-states area tells when to read
};

// The counter-synchronisation pools of a context.
inline constexpr std::uint32_t TARN_MAILBOX_POOLS = 4;

struct TARN_SLAVE_MAILBOX {
    TARN_MAILBOX_MODULE* module;
    std::uint32_t number; // the element's number in the slave pool
    std::uint16_t station_address;
    std::uint16_t slave_index;
    std::uint32_t channel_count;
    std::uint8_t bootstrap_configured;
    std::uint8_t protocols[TARN_MAILBOX_PROTOCOL_COUNT];
    TARN_MAILBOX_LAYOUT standard;
    TARN_MAILBOX_LAYOUT bootstrap;
    const TARN_MAILBOX_LAYOUT* active; // null while the mailbox is not active
    TARN_MAILBOX_PORT* port;
    std::uint8_t current_state;   // TARN_STATE as last taken up
    std::uint8_t requested_state; // taken up at the next AL-state event; 0 none
    std::uint8_t repeat_value;    // last written to the SM1 activate register
    // Reads.
    TARN_COMMAND* read_command;
    TARN_ASYNC_REQUEST* read_in_flight;
    TARN_RESULT last_read_result;
    TARN_RESULT previous_read_result; // the last read result before the header read
    std::uint16_t read_wkc;
    std::uint8_t* receive_buffer;
    std::uint32_t receive_capacity;
    std::uint32_t packet_size;
    std::uint8_t receive_counter; // expected in the next packet; 0 none seen yet, or none kept
    std::uint8_t counter_taken;   // of the packet being read
    // The read that handed the last packet back (its last byte) was lost in its frame: the slave
    // may have let the packet go without the master having it.
    std::uint8_t handover_lost;
    // The mailbox-state bit has said the send mailbox is full since the last read began: the next
    // read takes the header and the packet in one command.
    std::uint8_t reported_full;
    std::uint8_t repeat_bytes[2]; // the SM1 activate and PDI control bytes read back
    // Writes.
    TARN_COMMAND* write_command;
    TARN_ASYNC_REQUEST* write_in_flight;
    std::uint16_t write_wkc;
    std::uint8_t write_header[10];
    std::uint8_t* send_buffer;
    std::uint32_t send_capacity;
    std::uint32_t bytes_to_write;
    std::uint8_t send_counter; // put into the next packet, 1 to 7
    // Poll timer.
    TARN_TASK_NODE* poll_node;
    TARN_SYSTIME_TIMER* poll_timer;
    TARN_ASYNC_REQUEST* timer_stop;
    TARN_MSG_POOL* pools[TARN_MAILBOX_POOLS];
    // State machine.
    TARN_STEP_JOB job;
    std::uint32_t pending;
    TARN_LOCAL_TIME_READ time_read;
    std::uint64_t local_time;
    TARN_ASYNC_REQUEST* stop_request;
};

struct TARN_MAILBOX_MODULE {
    TARN_ENV* master;
    TARN_MAILBOX_ROUTER* router;
    TARN_MAILBOX_ENDPOINT* master_endpoint;
    TARN_ELEMENT_POOL* slaves; // its elements in use are the slave contexts, in ENI order
    std::uint32_t mailbox_slave_count;
    TARN_SLAVE_MAILBOX* current; // the context the ENI reader fills
    // Settings.
    std::uint32_t general_timeout;      // ms
    std::uint32_t protocol_timeouts[6]; // AoE, CoE, EoE, FoE, SoE, VoE
    std::uint32_t max_active_operations;
    // The cycle event client.
    TARN_EVENT_CLIENT* cycle_client;
    // A delivery node not handed to the client yet; once the client has it, the client frees it
    // when it closes.
    TARN_TASK_NODE* delivery_node;
    // The task posted to RT behind the client's deliveries at its release, made at the start;
    // null once posted (it frees itself when it has run).
    TARN_TASK_NODE* drain_node;
    // The task that the drain on RT posts back to WORK to free the client, made at the start;
    // null once posted.
    TARN_TASK_NODE* release_node;
    // Its stand-in, made at the start too: a persistent WORK task on a timer of the system time,
    // due never until the drain finds that its post failed; then due every millisecond, so that
    // the release reaches WORK though no post of RT's own goes through. Stopped once the client
    // has gone; the teardown waits for that stop.
    TARN_TASK_NODE* release_tick;
    TARN_SYSTIME_TIMER* release_timer;
    TARN_ASYNC_REQUEST* release_timer_stop;
    TARN_EVENT* event_record;
    // Set on RT once no delivery of the detached client is left there (WORK reads it after).
    std::uint8_t cycle_drained;
    // The multi-step tasks (configuration load, unload, cyclic stop, teardown).
    TARN_ASYNC_REQUEST* step_request;
    TARN_RESULT step_result;
    std::uint8_t no_mailbox_slaves;
    TARN_SYNC_QUEUE* queue;
    TARN_ASYNC_REQUEST* caller_request;
    // A pool's subscribe or unsubscribe on its way that the load or an unload could not wait
    // for: the next unload waits for it first and hands its request back.
    TARN_ASYNC_REQUEST* pool_request;
    std::uint32_t step;
    std::uint8_t teardown_done; // the teardown's step request has been completed
    std::uint8_t tearing_down;  // a teardown waits for the contexts' machines to come to rest
};

TARN_RESULT mailbox_module_entry(TARN_ENV* env, void* module_context);

// ---- within the module --------------------------------------------------------------------------

// The contexts of the slave pool in ENI order: the first, and the one after a context (null at
// the end).
TARN_SLAVE_MAILBOX* mailbox_first_context(const TARN_MAILBOX_MODULE* module);
TARN_SLAVE_MAILBOX* mailbox_next_context(const TARN_MAILBOX_MODULE* module,
                                         const TARN_SLAVE_MAILBOX* context);
TARN_SLAVE_MAILBOX* mailbox_find_context(const TARN_MAILBOX_MODULE* module,
                                         std::uint16_t station_address);

// The state machine (mailbox_machine.cpp).
TARN_RESULT mailbox_post_event(TARN_ENV* env, TARN_SLAVE_MAILBOX* context, std::uint32_t bits);
// Ends a running teardown once nothing of it is left: no poll timer, no cycle event client, no
// context whose machine still runs (a command it waits for may still use its buffers); 9 while
// something is.
TARN_RESULT mailbox_teardown_check(TARN_ENV* env, TARN_MAILBOX_MODULE* module);
TARN_RESULT mailbox_schedule_state_machine(TARN_ENV* env, TARN_SLAVE_MAILBOX* context);
// Asks the context for a state (Init on stop) and stops its polling while it goes there.
TARN_RESULT mailbox_request_state(TARN_ENV* env, TARN_SLAVE_MAILBOX* context, std::uint8_t state);
// The stop acknowledgement: a request that the context's own machine completes.
TARN_RESULT mailbox_acknowledge_stop(TARN_ENV* env, TARN_SLAVE_MAILBOX* context);
TARN_RESULT mailbox_run_state_machine(TARN_RESULT previous, TARN_ENV* env, void* module,
                                      std::uintptr_t argument);
TARN_RESULT mailbox_poll_tick(TARN_RESULT previous, TARN_ENV* env, void* module,
                              std::uintptr_t argument);
// What the header that a read found in the receive buffer says (its events raised): the packet
// is longer than the mailbox, the slave is to repeat the one before it (whose frame was lost), or
// the packet is taken (packet size and counters set).
enum TARN_MAILBOX_HEADER_VERDICT {
    TARN_MAILBOX_HEADER_OVERSIZE,
    TARN_MAILBOX_HEADER_REPEAT,
    TARN_MAILBOX_HEADER_TAKE,
};
TARN_MAILBOX_HEADER_VERDICT mailbox_judge_header(TARN_ENV* env, TARN_SLAVE_MAILBOX* context);
// A packet read whole: the counter moves on, the mailbox-states bit is re-armed, and the packet
// (the receive buffer, the context's packet size) is delivered to the exchanges of the port.
void mailbox_take_packet(TARN_ENV* env, TARN_SLAVE_MAILBOX* context);
void mailbox_deliver_packet(TARN_ENV* env, TARN_SLAVE_MAILBOX* context);
// 0 when the slave of the context supports the mailbox type, else the protocol's code.
TARN_RESULT mailbox_protocol_error_code(const TARN_SLAVE_MAILBOX* context, TARN_MAILBOX_TYPE type);
