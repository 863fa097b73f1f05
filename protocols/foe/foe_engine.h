// The FoE transfer engine: one record per exchange that the mailbox module hands to the FoE
// module. The request's outgoing data hold the 6-byte FoE header of a read or write request
// (opcode, reserved byte, password) and the file name with its NUL; for a write the file data
// follow, streamed in by the caller. The engine runs the exchange of ETG.1000.6: a read request
// answered by data packets, each acknowledged; a write request answered by acknowledge 0, then data
// packets, each acknowledged. A busy answer makes it send its last packet again, an error packet
// ends the transfer with the error code as error data (0x8621). Write data leave the request only
// with their acknowledge, so a packet sent again after busy carries the same bytes.
//
// A slave cannot keep a transfer alive with busy answers alone: a transfer that has seen no
// progress (a data packet taken or an acknowledge of a packet) for the request's time-out ends with
// 0x8018, however often the slave answers busy (the stream's own deadline measures silence only).
//
// The steps see the request only through TARN_FOE_TRANSFER_IO, so that they run alike on a mailbox
// stream (foe_stream_io) and on the byte buffers of a test or a fuzz harness. Everything runs on
// the master's WORK executor inside the mailbox state machine's fill and receive calls.
#pragma once

#include "core/env/env.h"
#include "mailbox/stream/mailbox_stream.h"

#include <cstdint>

struct TARN_FOE_TRANSFER;

// The request as the engine reads and answers it.
struct TARN_FOE_TRANSFER_IO {
    // Exactly n bytes of the request's outgoing data, taken: 0; 2 while fewer are there and more
    // may come; 0x8636 (the mailbox module's short-data event raised) when the data ended short;
    // another error of the request.
    TARN_RESULT(*read_request)
    (TARN_ENV* env, TARN_FOE_TRANSFER* transfer, std::uint8_t* data, std::uint32_t n);
    // Up to n bytes from the read position without taking them (*count, copied also with 2): 2
    // while fewer than n are there and more may come, else 0; the request's error.
    TARN_RESULT(*peek_request_some)
    (TARN_ENV* env, TARN_FOE_TRANSFER* transfer, std::uint8_t* data, std::uint32_t n,
     std::uint32_t* count);
    // Takes n bytes that were looked at (moves the read position on) and tells the request.
    void (*consume)(TARN_ENV* env, TARN_FOE_TRANSFER* transfer, std::uint32_t n);
    // Appends n bytes to the answer: 0; 9 while there is no room for all of them.
    TARN_RESULT(*write_answer)
    (TARN_ENV* env, TARN_FOE_TRANSFER* transfer, const std::uint8_t* data, std::uint32_t n);
    // The answer so far is dropped and the request's result becomes 0x8621; what is written
    // afterwards is its error data.
    void (*fail_with_error_data)(TARN_ENV* env, TARN_FOE_TRANSFER* transfer);
    // The transfer is complete: the answer ends, the exchange is done.
    void (*finish)(TARN_ENV* env, TARN_FOE_TRANSFER* transfer);
    void (*raise)(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2,
                  std::uint32_t p3);
    // The time now in ns (0 while unknown) and the request's time-out in ns (0 or all ones:
    // none); null where the io keeps no time.
    std::uint64_t (*clock)(TARN_ENV* env, TARN_FOE_TRANSFER* transfer, std::uint64_t* timeout);
};

using TarnFoeSendStep = TARN_RESULT (*)(TARN_ENV* env, TARN_FOE_TRANSFER* transfer,
                                        std::uint8_t* packet, std::uint32_t room,
                                        std::uint32_t* length);
using TarnFoeReceiveStep = TARN_RESULT (*)(TARN_ENV* env, TARN_FOE_TRANSFER* transfer,
                                           const std::uint8_t* packet, std::uint32_t capacity,
                                           std::uint32_t length);

// FoE opcodes.
inline constexpr std::uint8_t FOE_OPCODE_READ = 1;
inline constexpr std::uint8_t FOE_OPCODE_WRITE = 2;
inline constexpr std::uint8_t FOE_OPCODE_DATA = 3;
inline constexpr std::uint8_t FOE_OPCODE_ACK = 4;
inline constexpr std::uint8_t FOE_OPCODE_ERROR = 5;
inline constexpr std::uint8_t FOE_OPCODE_BUSY = 6;
inline constexpr std::uint32_t FOE_HEADER_SIZE = 6;

struct TARN_FOE_TRANSFER {
    const TARN_FOE_TRANSFER_IO* io;
    void* io_context;           // the io's own: the exchange on a stream
    TarnFoeSendStep send;       // the next send step, or none
    TarnFoeReceiveStep receive; // the next receive step, or none
    TarnFoeSendStep resend;     // the step that built the last packet; a busy answer calls it again
    std::uint32_t request_opcode;         // 1 read, 2 write
    std::uint16_t slave;                  // station address given at attach (events)
    std::uint8_t header[FOE_HEADER_SIZE]; // of the next packet
    std::uint32_t payload_length; // the file name with NUL, or the data of the last data packet
    std::uint32_t packet_number;  // the last data packet received (read) or being sent (write)
    std::uint8_t last;            // the data packet received or sent is the last one
    std::uint8_t done;
    std::uint64_t ends_at; // when the transfer ends without progress; 0 not armed
};

// Events of the engine (module 0x3C).
inline constexpr std::uint32_t TARN_EVT_FOE_ERROR_PACKET = 0x103C0001;
inline constexpr std::uint32_t TARN_EVT_FOE_FROM_SLAVE = 0x103C0002;
inline constexpr std::uint32_t TARN_EVT_FOE_WRONG_OPCODE = 0x103C0003;
inline constexpr std::uint32_t TARN_EVT_FOE_NAME_TOO_LONG = 0x103C0004;
inline constexpr std::uint32_t TARN_EVT_FOE_BUSY = 0x403C0005;
inline constexpr std::uint32_t TARN_EVT_FOE_UNEXPECTED_OPCODE = 0x103C0006;
inline constexpr std::uint32_t TARN_EVT_FOE_TOO_SHORT = 0x103C0007;
inline constexpr std::uint32_t TARN_EVT_FOE_WRONG_NUMBER = 0x103C0008;

// Starts a record on the io for a request of the master.
void foe_engine_start(TARN_FOE_TRANSFER* transfer, const TARN_FOE_TRANSFER_IO* io, void* io_context,
                      std::uint16_t slave);
// The steps as the transport calls them: the send step with the room of the slave's receive
// mailbox behind the mailbox header (2 when the record has none), and the receive step with the
// largest protocol data the mailbox carries (2 when it has none).
TARN_RESULT foe_engine_send(TARN_ENV* env, TARN_FOE_TRANSFER* transfer, std::uint8_t* packet,
                            std::uint32_t room, std::uint32_t* length);
TARN_RESULT foe_engine_receive(TARN_ENV* env, TARN_FOE_TRANSFER* transfer,
                               const std::uint8_t* packet, std::uint32_t capacity,
                               std::uint32_t length);

// The io of a mailbox exchange, and the exchange operations that drive a record whose io context is
// the exchange.
extern const TARN_FOE_TRANSFER_IO foe_stream_io;
TARN_RESULT foe_exchange_fill(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange, std::uint8_t* buffer,
                              std::uint32_t capacity, std::uint32_t* length);
TARN_RESULT foe_exchange_receive(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                                 const std::uint8_t* data, std::uint32_t capacity,
                                 std::uint32_t length);
