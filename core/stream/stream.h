// The stream transport: records framed on a TCP connection, and its client side (a connection to
// a server with a hello handshake). Plain functions, called directly; they return TARN_RESULT.
//
// Record on the wire (little-endian, read and written with base/byteorder.h):
//   data record:    flags 0x40, client id (byte), sequence number (u16), payload length (u32),
//                   payload
//   control record: flags with 0x01 (client → server) or 0x02 (server → client) and without 0x40,
//                   client id, 0, 0; 4 bytes (the hello answer carries a u32 result after them)
// The first four bytes of a record are its header word: flags in bits 0-7, the client id in bits
// 8-15, the sequence number in bits 16-31.
//
// Every wait is bounded by the caller's time limit (ns): a silent or stalled peer ends a send or a
// receive with 0x8018, a closed one with 0x8041.
#pragma once

#include "core/stream/socket.h"
#include "tarn/tarn_types.h"

#include <cstddef>
#include <cstdint>

// Flags of the record header.
inline constexpr std::uint8_t TARN_STREAM_FLAG_DATA = 0x40;
inline constexpr std::uint8_t TARN_STREAM_FLAG_TO_SERVER = 0x01;
inline constexpr std::uint8_t TARN_STREAM_FLAG_TO_CLIENT = 0x02;
inline constexpr std::uint8_t TARN_STREAM_FLAG_HELLO = 0x10;
inline constexpr std::uint8_t TARN_STREAM_FLAG_BYE = 0x20;
inline constexpr std::uint8_t TARN_STREAM_HELLO = 0x11;        // client → server
inline constexpr std::uint8_t TARN_STREAM_HELLO_ANSWER = 0x12; // server → client
inline constexpr std::uint8_t TARN_STREAM_BYE = 0x21;          // client → server

inline constexpr std::size_t TARN_STREAM_DATA_HEADER_SIZE = 8;
inline constexpr std::size_t TARN_STREAM_CONTROL_SIZE = 4;
inline constexpr std::size_t TARN_STREAM_HELLO_ANSWER_SIZE = 8;
// No record longer than the receive buffer (header included) can be received.
inline constexpr std::size_t TARN_STREAM_BUFFER_SIZE = 8192;
inline constexpr std::size_t TARN_STREAM_SEND_PAYLOAD_SIZE =
    TARN_STREAM_BUFFER_SIZE - TARN_STREAM_DATA_HEADER_SIZE;

// How long a connect may take to be established.
inline constexpr std::uint64_t TARN_STREAM_CONNECT_TIME_LIMIT_NS = 5000000000u;
// How long the hello answer may take.
inline constexpr std::uint64_t TARN_STREAM_HELLO_TIME_LIMIT_NS = 1000000000u;

// Unconsumed received bytes lie in buffer[start, end).
struct TARN_STREAM_RECEIVE_STATE {
    std::uint32_t start;
    std::uint32_t end;
    std::uint8_t buffer[TARN_STREAM_BUFFER_SIZE];
};

// Client side of one connection; allocated zeroed from the global memory pool.
struct TARN_STREAM_CONNECTION {
    TARN_SOCKET* socket;
    std::uint16_t sequence; // sequence number of the last new record sent
    std::uint8_t client_id; // from the hello answer, refreshed from every record received
    std::uint8_t send_buffer[TARN_STREAM_BUFFER_SIZE];
    TARN_STREAM_RECEIVE_STATE receive;
};

// 0 when the four header bytes start a valid record and *total is its length (header included, up
// to 8 + 2^32 - 1); 0x8038 when the flags byte has neither 0x40 nor 0x01/0x02. A data record needs
// its eight header bytes: with fewer, 0 and *total 0.
TARN_RESULT stream_record_length(const std::uint8_t* bytes, std::size_t available,
                                 std::uint64_t* total);

// Receives one record from the socket through the receive state. Reads wait for readability at
// most until the time limit has passed since the call (the whole record must arrive within it);
// with first_read_ready the first read happens without waiting. A delivered record gives 0: up to
// capacity payload bytes copied (*length = the number copied; a control record has none) and its
// header word. 0x8018 on time-out, 0x8041 when the peer closed or failed or the record cannot fit
// the buffer, 0x8038 for an invalid header. Bytes after the record stay buffered.
TARN_RESULT stream_receive_record(TARN_SOCKET* socket, TARN_STREAM_RECEIVE_STATE* state,
                                  void* buffer, std::size_t capacity, std::size_t* length,
                                  std::uint32_t* header_word, std::uint64_t time_limit_ns,
                                  bool first_read_ready);

// Sends all bytes, waiting for writability before every send, all within the time limit: error
// flag → 0x8041, time-out → 0x8018.
TARN_RESULT stream_send_all(TARN_SOCKET* socket, const void* data, std::size_t length,
                            std::uint64_t time_limit_ns);

// Connects to the endpoint ("host:port"), sends the hello and waits up to 1 s for the 8-byte hello
// answer: the client id is its byte 1. No answer (or the connection closed) → 0x8041; an answer
// that is no hello answer → 0x8038; a result word with bit 15 set fails the connect with that
// code. 0x8001 without memory; the errors of TarnSocketConnect. On failure nothing is kept, and
// why (why_size bytes, when given) says in words what happened: refused, timed out, closed,
// answered wrongly.
TARN_RESULT stream_client_connect(const char* endpoint, TARN_STREAM_CONNECTION** connection,
                                  char* why = nullptr, std::size_t why_size = 0);

// Sends the bye when the socket is writable at once (failures ignored), closes the socket and
// frees the connection; null is ignored.
void stream_client_disconnect(TARN_STREAM_CONNECTION* connection);

// Sends a data record. *header_word 0 asks for a new record: flags 0x40, the connection's client
// id and the next sequence number (0 skipped); any other header word supplies the first four
// bytes as they are. On success *header_word holds the header word used. The whole record is
// sent within the time limit. 0x8015 for null pointers, 0x8002 for a payload over 4 GiB.
TARN_RESULT stream_client_send(TARN_STREAM_CONNECTION* connection, const void* payload,
                               std::size_t length, std::uint32_t* header_word,
                               std::uint64_t time_limit_ns);

// Receives one record (as stream_receive_record, within the time limit); the client id is taken
// from the record.
TARN_RESULT stream_client_receive(TARN_STREAM_CONNECTION* connection, void* buffer,
                                  std::size_t capacity, std::size_t* length,
                                  std::uint32_t* header_word, std::uint64_t time_limit_ns);
