// The frame logger (module 0x18): the master's context, which switches and reads, and the RT
// executor's context, which owns the ring while logging is on. Its tests and benchmark read these
// records directly.
#pragma once

#include "transport/framelogger/framelogger_services.h"

#include <cstdint>

// One transfer's stages, as the record of the public header lays them out.
struct TARN_FRAMELOG_STAGES {
    std::uint32_t sequence;
    std::uint16_t kind;
    std::uint64_t time_sent;
    std::uint64_t time_dispatched;
    std::uint64_t time_transmit;
    std::uint16_t transmit_channel;
    std::uint16_t transmit_size;
    std::uint32_t transmit_result;
    std::uint64_t time_received;
    std::uint16_t receive_channel;
    std::uint16_t receive_size;
    std::uint32_t receive_result;
    std::uint64_t answer_time;
    std::uint32_t reserved;
    std::uint64_t time_last_transmit;
};

// An entry of the ring: the stages and what only the log needs.
struct TARN_FRAMELOG_ENTRY {
    TARN_FRAMELOG_STAGES stages;
    std::uint8_t in_progress; // 1 until the transfer is done
    TARN_TRANSFER* key;       // the transfer; a pointer, so that it is unique on every platform
    std::uint32_t open_index; // its place in the open lists
};

struct TARN_FRAMELOG {
    std::uint32_t id;
    std::uint64_t created_ns;
    std::uint32_t next_sequence;
    std::uint32_t write_index;
    std::uint32_t read_index;
    std::uint32_t count;
    std::uint32_t capacity;
    TARN_FRAMELOG_ENTRY* entries;
    std::uint32_t open_count;
    TARN_TRANSFER** open_keys;
    TARN_FRAMELOG_ENTRY** open_entries;
};

struct TARN_FRAMELOGGER_SWITCH;
struct TARN_FRAMELOGGER_READ;

struct TARN_FRAMELOGGER_STATE {
    TARN_ENV* env;
    std::uint32_t executor_flags; // 0 in the master environment
    std::uint8_t busy;            // master: a switch or read is under way
    std::uint8_t enabled;
    TARN_FRAMELOG* log;
    std::uint32_t last_log_id;
    TARN_FRAMELOGGER_SWITCH* pending_switch;
    TARN_FRAMELOGGER_READ* pending_read;
};

// Serialises one entry into the 74-byte record of the public header.
void framelog_write_record(const TARN_FRAMELOG_STAGES& stages, std::uint8_t* record);

// The logger's context in an environment, or null when it has none there.
TARN_FRAMELOGGER_STATE* framelogger_of(TARN_ENV* env);

TARN_RESULT framelogger_module_entry(TARN_ENV* env, void* module_context);
