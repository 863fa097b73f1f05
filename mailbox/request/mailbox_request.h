// The mailbox request module (module 0x2B): mailbox requests (mailbox_request.cpp), the checked
// forms behind the application's request functions (mailbox_request_api.cpp) and the mailbox
// channels (mailbox_channel.cpp). Its services are declared in mailbox_request_services.h.
#pragma once

#include "core/env/env.h"
#include "mailbox/request/mailbox_request_services.h"
#include "master/systime/systime_services.h"
#include "tarn/tarn_result.h"

#include <cstdint>

struct TARN_ELEMENT_POOL;
struct TARN_MAILBOX_ROUTER;
struct TARN_MAILBOX_REQUEST_CONTEXT;
struct TARN_TASK_NODE;

// The channels of a master (kept in the master environment's context).
struct TARN_MAILBOX_CHANNEL_CONTEXT {
    TARN_ELEMENT_POOL* pool; // every channel ever made; its in-use ring holds the live ones
    TARN_SYNC_QUEUE* queue;  // completed operations are reported here
    std::uint32_t pending_limit;
    std::uint32_t pending; // operations started and not yet collected by a wait
};

// The module's context in one environment: the master environment's (the application's requests
// and the channels) or a WORK executor environment's (the modules' requests).
struct TARN_MAILBOX_REQUEST_CONTEXT {
    TARN_ENV* env;                         // the environment the context belongs to
    std::uint32_t executor_mask;           // 0 in the master environment
    TARN_MAILBOX_ROUTER* router;           // WORK: the master's router, fetched on first use
    TARN_ELEMENT_POOL* pool;               // made at the first configuration load
    std::uint32_t capacity;                // the pool's maximum
    std::uint8_t master_context;           // 1 in the master environment
    TARN_ENV* work_env;                    // master: the WORK executor environment
    TARN_MAILBOX_CHANNEL_CONTEXT channels; // master
};

struct TARN_MAILBOX_REQUEST {
    TARN_MAILBOX_REQUEST_CONTEXT* owner;
    TARN_MAILBOX_STREAM_END* end;
    std::uint8_t packet[TARN_MAILBOX_PACKET_MAX];
    std::uint32_t packet_length;
    TARN_SYNC_QUEUE* queue;
    std::uint8_t owns_queue;
    std::uint64_t timeout; // ns; 0 none, all ones infinite
    std::uint8_t by_index;
    std::uint8_t started;
    std::uint8_t header_pending;
    std::uint8_t closing;
    std::uint8_t finished;
    TARN_RESULT result;
    // Outgoing data (owner side).
    std::uint8_t write_busy;
    std::uint8_t* out;
    std::uint32_t write_limit;
    std::uint32_t out_count;
    std::uint8_t last_chunk;
    std::uint8_t last_sent; // the step that carried the last chunk has closed the stream
    // The send step (written on WORK while write_busy is set).
    std::uint8_t header_alone;
    std::uint8_t last_in_step;
    std::uint32_t to_send;
    std::uint32_t sent;
    TARN_RESULT send_result;
    TARN_TASK_NODE* send_done_node;
    std::uint8_t send_waiting;
    // Answer data.
    std::uint8_t read_busy;
    std::uint8_t* answer;
    std::uint32_t read_limit;
    std::uint32_t answer_count;
    std::uint8_t answer_complete;
    std::uint8_t error_mode;
    std::uint32_t step_start;
    std::uint32_t step_read;
    TARN_RESULT read_result;
    TARN_TASK_NODE* read_done_node;
    std::uint8_t receive_waiting;
    // WORK: the close job has released the stream; later steps find nothing to do.
    std::uint8_t closed;
    TARN_TASK_NODE* finished_node;
    // Completion: a task node (WORK context) or a descriptor and argument (master context).
    TARN_TASK_NODE* completion_node;
    const TARN_TASK_DESC* completion_desc;
    std::uintptr_t completion_argument;
    // The local times of the send, receive and time-out steps.
    TARN_LOCAL_TIME_READ send_time;
    TARN_LOCAL_TIME_READ receive_time;
    TARN_LOCAL_TIME_READ timeout_time;
};

// The slave named in the trace events: the header's Address (a station address, or the slave
// index while a request by index has not started).
std::uint32_t mailbox_request_slave(const TARN_MAILBOX_REQUEST* request);

// Hands a protocol's channel operations over (type 3 CoE, 5 SoE; others are ignored). Called once
// when the library is loaded, before any master exists.
void mailbox_channel_set_protocol(std::uint32_t type, TarnMailboxChannelWrite write,
                                  TarnMailboxChannelRead read);

// The context's request pool for a configuration load (see mailbox_request.cpp).
TARN_RESULT mailbox_request_make_pool(TARN_ENV* env, TARN_MAILBOX_REQUEST_CONTEXT* ctx,
                                      std::uint32_t capacity);

TARN_RESULT mailbox_request_module_entry(TARN_ENV* env, void* module_context);
