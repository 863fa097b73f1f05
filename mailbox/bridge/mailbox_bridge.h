// The mailbox bridge (module 0x46): its records and the checks of the packets it is handed, which
// its fuzz harness drives alone.
#pragma once

#include "core/env/env.h"
#include "mailbox/bridge/mailbox_bridge_services.h"

#include <cstdint>

struct TARN_ASYNC_REQUEST;
struct TARN_MAILBOX_REQUEST;

struct TARN_MAILBOX_BRIDGE_ENTRY {
    std::uint16_t station_address;
    TARN_MAILBOX_REQUEST* request; // carries the packet; null when none
    const std::uint8_t* packet;    // the caller's packet during an init
    std::uint32_t packet_length;   // header included
    std::uint8_t priority;
    std::uint8_t answer[TARN_MAILBOX_BRIDGE_ANSWER_SIZE];
    std::uint16_t answer_length;
    std::uint8_t running;     // the request's answer is being collected
    std::uint8_t error_reply; // the request reported an ERR answer
    std::uint32_t request_status;
    TARN_RESULT result;
    std::uint16_t state;
    TARN_ASYNC_REQUEST* bridge_request; // the blocking call waits on it
    // The polled platform: the packet kept for the send that the next processing call runs.
    std::uint8_t* packet_copy;
    std::uint8_t pending_send;
};

struct TARN_MAILBOX_BRIDGE {
    std::uint16_t entry_count;
    TARN_MAILBOX_BRIDGE_ENTRY* entries;
    TARN_ENV* work_env; // the master's WORK executor environment
};

// A packet the bridge may send: at least its 6-byte header, at most 1486 bytes, and exactly its
// header's Length + 6 long. 0, or 0x8002.
TARN_RESULT mailbox_bridge_check_packet(const std::uint8_t* packet, std::uint32_t length);
// The header sent for a caller's packet: Length and Address as given, the caller's channel with
// the priority argument, the caller's type and reserved bit with counter 1.
void mailbox_bridge_header(const std::uint8_t* packet, std::uint8_t priority,
                           std::uint8_t header[6]);
// Copies an answer of answer_length bytes into a caller's buffer of size bytes with its header's
// Length set (an answer shorter than a header is copied as it is); the bytes copied.
std::uint32_t mailbox_bridge_copy_answer(std::uint8_t* answer, std::uint32_t answer_length,
                                         std::uint8_t* buffer, std::uint32_t size);

TARN_RESULT mailbox_bridge_module_entry(TARN_ENV* env, void* module_context);
