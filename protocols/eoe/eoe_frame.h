// The EoE fragment engine: one record per exchange that the mailbox module hands to the EoE
// module. For a request of the master it cuts an Ethernet frame (the EoE header the requester
// wrote, then the frame's bytes) into fragments of whole 32-byte blocks that fit the slave's
// mailbox, or it sends one request packet (set IP parameter, address filter) and checks its
// response. For a packet a slave sent on its own it puts the fragments of a frame together again
// and answers a time request.
//
// Answer of a reassembled frame: the whole first packet with its EoE header, then the data of the
// further fragments. A frame of one fragment whose time-appended bit is set keeps its time stamp
// as the last 4 bytes (the header says so); the time stamp of a frame of several fragments is
// left out of the answer, so that the header the answer starts with tells the whole truth about
// its length.
//
// A slave cannot make the engine write more than the frame it announced: a fragment out of order
// (0x8635), an offset other than the data received so far, data beyond the announced size or
// beyond the longest Ethernet frame, and a last fragment whose blocks disagree with that size
// (0x8638) end the reassembly, each with its event.
//
// The steps see the request only through TARN_EOE_TRANSFER_IO, so that they run alike on a mailbox
// stream (eoe_stream_io) and on the byte buffers of a test or a fuzz harness. Everything runs on
// the master's WORK executor, inside the mailbox state machine's fill and receive calls; nothing
// locks and nothing blocks. The engine keeps no timer: a transfer that gets no answer ends by its
// stream's time-out.
#pragma once

#include "core/env/env.h"
#include "mailbox/stream/mailbox_stream.h"

#include <cstdint>

struct TARN_EOE_TRANSFER;

// The request as the engine reads and answers it.
struct TARN_EOE_TRANSFER_IO {
    // Exactly n bytes of the request's outgoing data: 0; 2 while fewer are there and more may
    // come; 0x8636 (the mailbox module's event raised) when the data ended short; another error.
    TARN_RESULT(*read_request)
    (TARN_ENV* env, TARN_EOE_TRANSFER* transfer, std::uint8_t* data, std::uint32_t n);
    // Up to n bytes: 2 while fewer than n are there and more may come, else what there is.
    TARN_RESULT(*read_request_some)
    (TARN_ENV* env, TARN_EOE_TRANSFER* transfer, std::uint8_t* data, std::uint32_t n,
     std::uint32_t* count);
    // Appends n bytes to the answer: 0; 9 while there is no room for all of them.
    TARN_RESULT(*write_answer)
    (TARN_ENV* env, TARN_EOE_TRANSFER* transfer, const std::uint8_t* data, std::uint32_t n);
    // The answer so far is dropped and the request's result becomes 0x8621 (unless it has
    // finished); what is written afterwards is its error data.
    void (*fail_with_error_data)(TARN_ENV* env, TARN_EOE_TRANSFER* transfer);
    // The transfer is complete: the answer ends, the exchange is done.
    void (*finish)(TARN_ENV* env, TARN_EOE_TRANSFER* transfer);
    void (*raise)(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2,
                  std::uint32_t p3);
};

using TarnEoeSendStep = TARN_RESULT (*)(TARN_ENV* env, TARN_EOE_TRANSFER* transfer,
                                        std::uint8_t* packet, std::uint32_t room,
                                        std::uint32_t* length);
using TarnEoeReceiveStep = TARN_RESULT (*)(TARN_ENV* env, TARN_EOE_TRANSFER* transfer,
                                           const std::uint8_t* packet, std::uint32_t length);

struct TARN_EOE_TRANSFER {
    const TARN_EOE_TRANSFER_IO* io;
    void* io_context;           // the io's own: the exchange on a stream
    TarnEoeSendStep send;       // the next send step, or none
    TarnEoeReceiveStep receive; // the next receive step, or none
    std::uint16_t station;      // the slave's station address (events)
    std::uint8_t channel;       // the channel byte given at attach (event 0x103F0001)
    std::uint8_t header[4];     // the header being worked on; in reassembly fragment 0's
    std::uint8_t max_blocks;    // blocks per fragment
    std::uint32_t max_bytes;    // data bytes per fragment: max_blocks × 32
    std::uint8_t time_appended; // the requester's time-appended bit
    std::uint8_t time_request;  // the requester's (or the last fragment's) time-request bit
    std::uint8_t total_blocks;  // offset/size field of fragment 0
    std::uint8_t blocks_done;   // blocks sent or received so far
    std::uint8_t fragment;      // number of the next fragment
    std::uint8_t frame_number;
    std::uint32_t frame_type; // of the request, or of the first received packet
    std::uint32_t received;   // frame data bytes received so far
    std::uint8_t done;        // finished
};

// Events of the engine (module 0x3F).
inline constexpr std::uint32_t TARN_EVT_EOE_ABORTED = 0x103F0001;
inline constexpr std::uint32_t TARN_EVT_EOE_UNEXPECTED = 0x103F0002;
inline constexpr std::uint32_t TARN_EVT_EOE_TOO_SHORT = 0x103F0003;
inline constexpr std::uint32_t TARN_EVT_EOE_INVALID_TYPE = 0x103F0004;
inline constexpr std::uint32_t TARN_EVT_EOE_INVALID_FRAGMENT = 0x103F0005;
inline constexpr std::uint32_t TARN_EVT_EOE_NO_TIMESTAMP = 0x103F0006;
inline constexpr std::uint32_t TARN_EVT_EOE_INVALID_BLOCKS = 0x103F0007;
// The mailbox module's event of a request whose data end before what its header announces.
inline constexpr std::uint32_t TARN_EVT_EOE_MAILBOX_DATA_SHORT = 0x101F000F;

// Starts a record on the io: direction 2 (a request of the master) sends first, any other only
// receives (a packet the slave sent on its own).
void eoe_frame_start(TARN_EOE_TRANSFER* transfer, const TARN_EOE_TRANSFER_IO* io, void* io_context,
                     std::uint16_t station, std::uint8_t channel, std::uint32_t direction);
// The steps as the transport calls them: the record's send step (2 when it has none) and its
// receive step (2 when it has none).
TARN_RESULT eoe_frame_send(TARN_ENV* env, TARN_EOE_TRANSFER* transfer, std::uint8_t* packet,
                           std::uint32_t room, std::uint32_t* length);
TARN_RESULT eoe_frame_receive(TARN_ENV* env, TARN_EOE_TRANSFER* transfer,
                              const std::uint8_t* packet, std::uint32_t length);

// The io of a mailbox exchange: the request's data are read from the exchange's stream end, the
// answer is written into it; finishing closes the end and marks the exchange done.
extern const TARN_EOE_TRANSFER_IO eoe_stream_io;
// The exchange operations that drive a record whose io context is the exchange.
TARN_RESULT eoe_exchange_fill(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange, std::uint8_t* buffer,
                              std::uint32_t capacity, std::uint32_t* length);
TARN_RESULT eoe_exchange_receive(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                                 const std::uint8_t* data, std::uint32_t capacity,
                                 std::uint32_t length);
