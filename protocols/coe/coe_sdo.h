// The CoE SDO transfer engine: one record per exchange that the mailbox module hands to the CoE
// module, which expands the request's outgoing data (CoE header, SDO or SDO-information header,
// then the caller's data) into the packets of an expedited, normal or segmented download or
// upload, or of an SDO-information exchange with its fragments, checks every answer and writes
// the answer data back into the request's stream.
//
// A slave cannot keep a transfer alive: an upload ends with the abort code 0x06070010 (as error
// data, and in the event of an aborted transfer) when the data disagree with the size it
// announced or the size exceeds what the caller takes (the upload request's four reserved bytes
// say how much, 0 any, and go out as zeros); SDO information takes no more fragments than its
// first answer announced; and the request's time-out, counted from the first packet, ends the
// transfer however much the slave keeps sending (the stream's own deadline measures silence).
//
// The steps see the request only through TARN_COE_TRANSFER_IO, so that they run alike on a mailbox
// stream (coe_sdo_stream_io) and on the byte buffers of a test or a fuzz harness. Everything runs
// on the master's WORK executor, inside the mailbox state machine's fill and receive calls;
// nothing locks and nothing blocks. The engine keeps no timer: a transfer that gets no answer
// ends by its stream's time-out.
#pragma once

#include "core/env/env.h"
#include "mailbox/stream/mailbox_stream.h"

#include <cstdint>

struct TARN_COE_TRANSFER;

// The request as the engine reads and answers it.
struct TARN_COE_TRANSFER_IO {
    // Exactly n bytes of the request's outgoing data: 0; 2 while fewer are there and more may
    // come; 0x8636 (its event raised) when the request's data ended short; another error of the
    // request.
    TARN_RESULT(*read_request)
    (TARN_ENV* env, TARN_COE_TRANSFER* transfer, std::uint8_t* data, std::uint32_t n);
    // Up to n bytes: 2 while fewer than n are there and more may come, else what there is.
    TARN_RESULT(*read_request_some)
    (TARN_ENV* env, TARN_COE_TRANSFER* transfer, std::uint8_t* data, std::uint32_t n,
     std::uint32_t* count);
    // Appends n bytes to the answer: 0; 9 while there is no room for all of them.
    TARN_RESULT(*write_answer)
    (TARN_ENV* env, TARN_COE_TRANSFER* transfer, const std::uint8_t* data, std::uint32_t n);
    // The answer so far is dropped and the request's result becomes 0x8621; what is written
    // afterwards is its error data.
    void (*fail_with_error_data)(TARN_ENV* env, TARN_COE_TRANSFER* transfer);
    // The transfer is complete: the answer ends, the exchange is done.
    void (*finish)(TARN_ENV* env, TARN_COE_TRANSFER* transfer);
    void (*raise)(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2,
                  std::uint32_t p3);
    // The time now in ns (0 while unknown) and the request's time-out in ns (0 or all ones:
    // none); null where the io keeps no time.
    std::uint64_t (*clock)(TARN_ENV* env, TARN_COE_TRANSFER* transfer, std::uint64_t* timeout);
};

using TarnCoeSendStep = TARN_RESULT (*)(TARN_ENV* env, TARN_COE_TRANSFER* transfer,
                                        std::uint8_t* packet, std::uint32_t capacity,
                                        std::uint32_t* length);
using TarnCoeReceiveStep = TARN_RESULT (*)(TARN_ENV* env, TARN_COE_TRANSFER* transfer,
                                           const std::uint8_t* packet, std::uint32_t capacity,
                                           std::uint32_t length);

struct TARN_COE_TRANSFER {
    const TARN_COE_TRANSFER_IO* io;
    void* io_context;                  // the io's own: the exchange on a stream
    TarnCoeSendStep send;              // the next send step, or none
    TarnCoeReceiveStep receive;        // the next receive step, or none
    std::uint32_t service;             // CoE service of the request
    std::uint32_t specifier;           // command specifier of the packet being sent
    std::uint32_t expedited;           // e of the last initiate sent or upload response taken
    std::uint32_t remaining;           // data bytes still to send or to receive
    std::uint8_t toggle;               // segment toggle, 0 at start
    std::uint8_t expedited_enable;     // "mailbox.coe.sdo.expedited.enable" at attach
    std::uint8_t mailbox_form;         // the answer keeps its mailbox and protocol headers
    std::uint8_t done;                 // finished, successfully or with error data
    std::uint32_t info_opcode;         // OpCode of an SDO-information request
    std::uint32_t first_answer_header; // header bytes of the first SDO-information answer
    std::uint32_t fragment_offset;     // where a further fragment's data begin
    std::uint16_t slave;               // station address given at attach (events)
    std::uint8_t channel;              // mailbox header byte 4: Channel and Priority
    std::uint8_t subindex;
    std::uint16_t index;
    std::uint8_t header[10];     // CoE header, command, Index, Subindex, 4 data bytes
    std::uint32_t header_length; // header bytes ahead of the data in the next packet
    std::uint32_t answer_limit;  // upload: the most data bytes the caller takes, 0 any
    std::uint32_t fragments;     // SDO information: further fragments the slave announced
    std::uint64_t ends_at;       // when the transfer's time-out ends it, however busy; 0 none
};

// Events of the engine (module 0x2C).
inline constexpr std::uint32_t TARN_EVT_COE_SDO_ABORTED = 0x102C0001;
inline constexpr std::uint32_t TARN_EVT_COE_INFO_ERROR = 0x102C0002;
inline constexpr std::uint32_t TARN_EVT_COE_INVALID_SERVICE = 0x102C0003;
inline constexpr std::uint32_t TARN_EVT_COE_TOO_SHORT = 0x102C0004;
inline constexpr std::uint32_t TARN_EVT_COE_UNEXPECTED_SPECIFIER = 0x402C0005;
inline constexpr std::uint32_t TARN_EVT_COE_UNEXPECTED_OPCODE = 0x402C0006;
inline constexpr std::uint32_t TARN_EVT_COE_WRONG_SPECIFIER = 0x102C0008;
inline constexpr std::uint32_t TARN_EVT_COE_WRONG_OPCODE = 0x102C0009;
inline constexpr std::uint32_t TARN_EVT_COE_WRONG_LIST_TYPE = 0x102C000A;
// The abort code of a transfer whose sizes disagree (length of service parameter does not match).
inline constexpr std::uint32_t COE_ABORT_LENGTH_MISMATCH = 0x06070010;

// Starts a record on the io: direction 2 (a request of the master) sends first, any other only
// receives (a packet the slave sent on its own).
void coe_sdo_start(TARN_COE_TRANSFER* transfer, const TARN_COE_TRANSFER_IO* io, void* io_context,
                   std::uint16_t slave, std::uint8_t channel, std::uint32_t direction,
                   std::uint8_t expedited_enable);
// The steps as the transport calls them: the record's send step (2 when it has none) and its
// receive step (2 when it has none).
TARN_RESULT coe_sdo_send(TARN_ENV* env, TARN_COE_TRANSFER* transfer, std::uint8_t* packet,
                         std::uint32_t capacity, std::uint32_t* length);
TARN_RESULT coe_sdo_receive(TARN_ENV* env, TARN_COE_TRANSFER* transfer, const std::uint8_t* packet,
                            std::uint32_t capacity, std::uint32_t length);

// The io of a mailbox exchange: the request's data are read from the exchange's stream end, the
// answer is written into it; finishing closes the end and marks the exchange done.
extern const TARN_COE_TRANSFER_IO coe_sdo_stream_io;
// The exchange operations that drive a record whose io context is the exchange.
TARN_RESULT coe_sdo_exchange_fill(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                                  std::uint8_t* buffer, std::uint32_t capacity,
                                  std::uint32_t* length);
TARN_RESULT coe_sdo_exchange_receive(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                                     const std::uint8_t* data, std::uint32_t capacity,
                                     std::uint32_t length);
