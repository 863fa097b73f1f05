// The SoE transfer engine: one record per exchange that the mailbox module hands to the SoE
// module. A request of the master holds, after its mailbox header, the 4-byte SoE header the SoE
// module built and, for a write, the value its user streams in; the engine sends a read as one
// packet and a write as one packet or as a chain of fragments (a known length from the Length
// field of the request's own mailbox header, or streamed while that field is 0xFFFF), checks
// every answer against the request (OpCode, drive number, IDN, Error, lengths) and collects the
// answer into the request's stream: the element flags byte, then the value of all fragments. An
// error answer becomes the 2-byte SoE error code as error data (0x8621); an answer whose
// fragments do not count down by one in FragmentsLeft to the last ends with 0x8313. A packet that a
// slave sends on its own (a command-execution notification or a slave info) is checked and stored
// whole.
//
// The steps see the request only through TARN_SOE_TRANSFER_IO, so that they run alike on a
// mailbox stream (soe_stream_io) and on the byte buffers of a test or a fuzz harness. Everything
// runs on the master's WORK executor inside the mailbox state machine's fill and receive calls;
// nothing locks and nothing blocks. The engine keeps no timer: a transfer that gets no answer
// ends by its stream's time-out.
#pragma once

#include "core/env/env.h"
#include "mailbox/stream/mailbox_stream.h"

#include <cstdint>

struct TARN_SOE_TRANSFER;

// The request as the engine reads and answers it.
struct TARN_SOE_TRANSFER_IO {
    // Exactly n bytes of the request's outgoing data: 0; 2 while fewer are there and more may
    // come; 0x8636 (the mailbox module's event raised) when the request's data ended short;
    // another error of the request.
    TARN_RESULT(*read_request)
    (TARN_ENV* env, TARN_SOE_TRANSFER* transfer, std::uint8_t* data, std::uint32_t n);
    // Up to n bytes: 2 while fewer than n are there and more may come, else what there is.
    TARN_RESULT(*read_request_some)
    (TARN_ENV* env, TARN_SOE_TRANSFER* transfer, std::uint8_t* data, std::uint32_t n,
     std::uint32_t* count);
    // Appends n bytes to the answer: 0; 9 (nothing written) while there is no room for all.
    TARN_RESULT(*write_answer)
    (TARN_ENV* env, TARN_SOE_TRANSFER* transfer, const std::uint8_t* data, std::uint32_t n);
    // The answer so far is dropped and the request's result becomes 0x8621; what is written
    // afterwards is its error data.
    void (*fail_with_error_data)(TARN_ENV* env, TARN_SOE_TRANSFER* transfer);
    // The transfer is complete: the answer ends, the exchange is done.
    void (*finish)(TARN_ENV* env, TARN_SOE_TRANSFER* transfer);
    void (*raise)(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2,
                  std::uint32_t p3);
    // The declared total length of a write: the Length field of the request's mailbox header.
    std::uint16_t (*declared_length)(TARN_SOE_TRANSFER* transfer);
};

using TarnSoeSendStep = TARN_RESULT (*)(TARN_ENV* env, TARN_SOE_TRANSFER* transfer,
                                        std::uint8_t* packet, std::uint32_t capacity,
                                        std::uint32_t* length);
using TarnSoeReceiveStep = TARN_RESULT (*)(TARN_ENV* env, TARN_SOE_TRANSFER* transfer,
                                           const std::uint8_t* packet, std::uint32_t length);

struct TARN_SOE_TRANSFER {
    const TARN_SOE_TRANSFER_IO* io;
    void* io_context;               // the io's own: the exchange on a stream
    TarnSoeSendStep send;           // the next send step, or none
    TarnSoeReceiveStep receive;     // the next receive step, or none
    std::uint32_t opcode;           // OpCode of the request (of the packet, for a slave's own)
    std::uint16_t slave;            // station address given at attach (events)
    std::uint8_t drive;             // drive number of the request
    std::uint8_t done;              // finished, successfully or with error data
    std::uint16_t idn;              // IDN of the request
    std::uint8_t header[4];         // the request's SoE header, rewritten for every fragment
    std::uint32_t fragment_size;    // data bytes per fragment: the room offered less the header
    std::uint32_t remaining;        // data bytes of a known-length write still to send
    std::uint16_t fragments_left;   // fragment counter of a fragmented or streamed write
    std::uint16_t answer_left;      // FragmentsLeft of the last fragment of a read's answer taken
    std::uint8_t answer_fragmented; // a fragment of the answer has been taken
};

// Events of the engine (module 0x43); p1 the slave's station address, p3 drive << 16 | IDN.
// p2: the OpCode.
inline constexpr std::uint32_t TARN_EVT_SOE_WRONG_OPCODE = 0x10430007;
// An answer shorter than the header, or an error answer other than 6 bytes.
inline constexpr std::uint32_t TARN_EVT_SOE_WRONG_SIZE = 0x10430008;
// p2: expected OpCode, received OpCode, expected drive, received drive (bytes 0 to 3).
inline constexpr std::uint32_t TARN_EVT_SOE_UNEXPECTED = 0x40430009;
// p2: the SoE error code.
inline constexpr std::uint32_t TARN_EVT_SOE_ERROR_ANSWER = 0x1043000A;
// p2: the IDN received.
inline constexpr std::uint32_t TARN_EVT_SOE_UNEXPECTED_IDN = 0x4043000B;
// p2: the element flags of the notification.
inline constexpr std::uint32_t TARN_EVT_SOE_WRONG_ELEMENTS = 0x1043000C;

// Starts a record on the io: direction 2 (a request of the master) sends first, any other only
// receives (a packet the slave sent on its own).
void soe_transfer_start(TARN_SOE_TRANSFER* transfer, const TARN_SOE_TRANSFER_IO* io,
                        void* io_context, std::uint16_t slave, std::uint32_t direction);
// The steps as the transport calls them: the record's send step (2 when it has none) and its
// receive step (2 when it has none).
TARN_RESULT soe_transfer_send(TARN_ENV* env, TARN_SOE_TRANSFER* transfer, std::uint8_t* packet,
                              std::uint32_t capacity, std::uint32_t* length);
TARN_RESULT soe_transfer_receive(TARN_ENV* env, TARN_SOE_TRANSFER* transfer,
                                 const std::uint8_t* packet, std::uint32_t length);

// The io of a mailbox exchange: the request's data are read from the exchange's stream end, the
// answer is written into it; finishing closes the end and marks the exchange done.
extern const TARN_SOE_TRANSFER_IO soe_stream_io;
// The exchange operations that drive a record whose io context is the exchange.
TARN_RESULT soe_exchange_fill(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange, std::uint8_t* buffer,
                              std::uint32_t capacity, std::uint32_t* length);
TARN_RESULT soe_exchange_receive(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                                 const std::uint8_t* data, std::uint32_t capacity,
                                 std::uint32_t length);
