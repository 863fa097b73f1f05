// The AoE transfer engine: one record per exchange that the mailbox module hands to the AoE
// module. The request's outgoing data hold a whole AoE packet: the 32-byte AoE header, the command
// header and, for the writing commands, the write data, streamed in by the caller. The engine
// sends it as one packet or, when it does not fit the slave's mailbox, as a chain of fragments
// (command 0x0902), checks every answer against the request (the request's source NetId and port
// as its target, invoke id, command id, state flags, error code, lengths, fragment numbers),
// collects the answer's command data (result, length and data of a read; the result of a write)
// into the request's answer, possibly from a chain of fragments, and ends the transfer. An answer
// with an error code ends it with 0x8621 and the 4-byte error code as error data. Answers for
// other NetIds, ports or invoke ids are not for this transfer (2); the engine keeps no timer, a
// transfer without answer ends by the request's time-out. Packets a slave sends on its own are
// not taken.
//
// The steps see the request only through TARN_AOE_TRANSFER_IO, so that they run alike on a
// mailbox exchange (aoe_stream_io) and on the byte buffers of a test or a fuzz harness.
// Everything runs on the master's WORK executor inside the mailbox state machine's calls.
#pragma once

#include "core/env/env.h"
#include "mailbox/stream/mailbox_stream.h"

#include <cstdint>

struct TARN_AOE_TRANSFER;

struct TARN_AOE_TRANSFER_IO {
    // Up to n bytes of the request's outgoing data, as many as are there (*count): 0; 2 while
    // none are there and more may come; 0 with *count 0 when the data have ended; an error.
    TARN_RESULT(*read_some)
    (TARN_ENV* env, TARN_AOE_TRANSFER* transfer, std::uint8_t* data, std::uint32_t n,
     std::uint32_t* count);
    // Appends n bytes to the answer: 0; 9 while there is no room for all of them.
    TARN_RESULT(*write_answer)
    (TARN_ENV* env, TARN_AOE_TRANSFER* transfer, const std::uint8_t* data, std::uint32_t n);
    void (*fail_with_error_data)(TARN_ENV* env, TARN_AOE_TRANSFER* transfer);
    void (*finish)(TARN_ENV* env, TARN_AOE_TRANSFER* transfer);
    void (*raise)(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2,
                  std::uint32_t p3);
};

using TarnAoeSendStep = TARN_RESULT (*)(TARN_ENV* env, TARN_AOE_TRANSFER* transfer,
                                        std::uint8_t* packet, std::uint32_t room,
                                        std::uint32_t* length);
using TarnAoeReceiveStep = TARN_RESULT (*)(TARN_ENV* env, TARN_AOE_TRANSFER* transfer,
                                           const std::uint8_t* packet, std::uint32_t length);

// Commands and the AoE header.
inline constexpr std::uint16_t AOE_COMMAND_READ = 2;
inline constexpr std::uint16_t AOE_COMMAND_WRITE = 3;
inline constexpr std::uint16_t AOE_COMMAND_WRITE_CONTROL = 5;
inline constexpr std::uint16_t AOE_COMMAND_READ_WRITE = 9;
inline constexpr std::uint16_t AOE_COMMAND_FRAGMENT = 0x0902;
inline constexpr std::uint16_t AOE_STATE_REQUEST = 0x0004;
inline constexpr std::uint16_t AOE_STATE_RESPONSE = 0x0001;
inline constexpr std::uint32_t AOE_HEADER_SIZE = 32;
inline constexpr std::uint32_t AOE_NETID_SIZE = 6;
// Header offsets.
inline constexpr std::uint32_t AOE_TARGET_NETID = 0;
inline constexpr std::uint32_t AOE_TARGET_PORT = 6;
inline constexpr std::uint32_t AOE_SOURCE_NETID = 8;
inline constexpr std::uint32_t AOE_SOURCE_PORT = 14;
inline constexpr std::uint32_t AOE_COMMAND_ID = 16;
inline constexpr std::uint32_t AOE_STATE_FLAGS = 18;
inline constexpr std::uint32_t AOE_LENGTH = 20;
inline constexpr std::uint32_t AOE_ERROR_CODE = 24;
inline constexpr std::uint32_t AOE_INVOKE_ID = 28;
inline constexpr std::uint32_t AOE_FRAGMENT_NUMBER = 28;
inline constexpr std::uint32_t AOE_PACKET_NUMBER = 30;
// The header's bytes 16 to 31 that the first fragment carries in front of the command header.
inline constexpr std::uint32_t AOE_INNER_HEADER_SIZE = 16;

// The command header's size of a request: Read 12, Write 12, WriteControl 8, ReadWrite 16; 0 for
// any other command.
std::uint32_t aoe_command_header_size(std::uint32_t command);

struct TARN_AOE_TRANSFER {
    const TARN_AOE_TRANSFER_IO* io;
    void* io_context;
    TarnAoeSendStep send;
    TarnAoeReceiveStep receive;
    std::uint8_t reply_netid[AOE_NETID_SIZE]; // an answer's target: the request's source
    std::uint16_t reply_port;
    std::uint32_t command;
    std::uint32_t invoke_id;
    std::uint8_t fragmenting;
    std::uint16_t packet_number;
    std::uint16_t fragment_number;
    std::uint16_t slave;
    std::uint8_t header[AOE_HEADER_SIZE];
    std::uint8_t command_header[AOE_INNER_HEADER_SIZE + 16];
    std::uint32_t command_size;   // bytes of the command header
    std::uint32_t header_taken;   // bytes of header and command header taken from the request
    std::uint32_t read_remaining; // answer data bytes still expected
    std::uint32_t write_remaining;
    std::uint32_t staged; // write data of the packet being built, taken so far
    std::uint8_t stage[TARN_MAILBOX_RING_CAPACITY];
    std::uint8_t done;
};

// Events of the engine (module 0x45).
inline constexpr std::uint32_t TARN_EVT_AOE_INVALID_COMMAND = 0x10450001;
inline constexpr std::uint32_t TARN_EVT_AOE_PACKET_TOO_SHORT = 0x10450002;
inline constexpr std::uint32_t TARN_EVT_AOE_DATA_TOO_SHORT = 0x10450003;
inline constexpr std::uint32_t TARN_EVT_AOE_STATE_FLAGS = 0x10450004;
inline constexpr std::uint32_t TARN_EVT_AOE_UNEXPECTED_FRAGMENT = 0x40450005;
inline constexpr std::uint32_t TARN_EVT_AOE_FRAGMENT_TOO_SHORT = 0x10450006;
inline constexpr std::uint32_t TARN_EVT_AOE_UNEXPECTED_COMMAND = 0x10450007;
inline constexpr std::uint32_t TARN_EVT_AOE_REQUEST_SIZE = 0x10450008;
inline constexpr std::uint32_t TARN_EVT_AOE_RESPONSE_SIZE = 0x10450009;
inline constexpr std::uint32_t TARN_EVT_AOE_DATA_TOO_LONG = 0x1045000A;
inline constexpr std::uint32_t TARN_EVT_AOE_ERROR = 0x1045000B;

// Starts a record on the io: for direction 2 (a request of the master) with its send step, else
// with a receive step that takes nothing.
void aoe_engine_start(TARN_AOE_TRANSFER* transfer, const TARN_AOE_TRANSFER_IO* io, void* io_context,
                      std::uint16_t slave, std::uint32_t direction);
// The steps as the transport calls them (2 when the record has none).
TARN_RESULT aoe_engine_send(TARN_ENV* env, TARN_AOE_TRANSFER* transfer, std::uint8_t* packet,
                            std::uint32_t room, std::uint32_t* length);
TARN_RESULT aoe_engine_receive(TARN_ENV* env, TARN_AOE_TRANSFER* transfer,
                               const std::uint8_t* packet, std::uint32_t length);

// The io of a mailbox exchange, and the exchange operations of a record whose io context is the
// exchange.
extern const TARN_AOE_TRANSFER_IO aoe_stream_io;
TARN_RESULT aoe_exchange_fill(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange, std::uint8_t* buffer,
                              std::uint32_t capacity, std::uint32_t* length);
TARN_RESULT aoe_exchange_receive(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                                 const std::uint8_t* data, std::uint32_t capacity,
                                 std::uint32_t length);
