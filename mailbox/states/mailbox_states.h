// The mailbox states module (module 0x2E): the records behind mailbox_states_services.h and the
// module entry of the fixed module list.
//
// Three executors meet here without a lock: the ENI reader, the configuration load and unload run
// in the master environment on the caller's queue; the scan, the area client's start and stop and
// the re-arm setter on RT; the re-arm and mask services, the position hook and the reports on
// WORK. Each side writes only its own fields of a bit, as the table says, and the sides talk only
// through posted tasks that carry (bit << 16) | counter.
#pragma once

#include "core/env/env.h"
#include "mailbox/states/mailbox_states_services.h"

#include <cstdint>

struct TARN_ASYNC_REQUEST;
struct TARN_PI_AREA_CLIENT;
struct TARN_PI_RANGE;
struct TARN_PI_TRIGGER;
struct TARN_SYNC_QUEUE;
struct TARN_TASK_NODE;

struct TARN_MAILBOX_STATE_BIT {
    std::uint16_t station_address;   // ENI reader: the slave that owns the bit
    std::int32_t bit_number;         // ENI reader: the entry's own index once named; -1 until then
    std::uint8_t mask;               // WORK: the state mask last applied to the bit's range
    std::uint16_t request_counter;   // WORK: counted on by every re-arm
    std::uint8_t last_value;         // RT: the value last reported
    std::uint16_t reported_counter;  // RT: the request counter the last report carried
    std::uint16_t requested_counter; // RT: the request counter last received from WORK
    TARN_PI_RANGE* range;            // load job: the bit's one-bit range of the inputs
};

struct TARN_MAILBOX_STATES {
    TARN_MAILBOX_STATE_BIT* bits; // Count entries, by bit number
    std::uint32_t count;          // bits of the area; 0: no area
    TARN_PI_AREA_CLIENT* client;  // RT: the reader of the whole area
    TARN_TASK_NODE* scan_node;
    TARN_PI_TRIGGER* trigger;
    std::uint32_t start_address; // the area's logical start
    std::uint32_t area_bit_offset;
    std::uint8_t* state_buffer; // the copy of the area each scan takes
    TARN_ASYNC_REQUEST* rt_request;
    TARN_ASYNC_REQUEST* module_request;
    TARN_SYNC_QUEUE* queue;
    std::uint32_t unload_step;
};

TARN_RESULT mailbox_states_module_entry(TARN_ENV* env, void* module_context);
