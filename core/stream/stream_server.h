// The server side of the stream transport: a listening socket with a table of clients, served by
// polling from one thread. Plain functions, called directly; they return TARN_RESULT.
//
// The server is reachable by anything that can reach its port, and it waits on no peer: every
// poll reads only what a socket already holds and every send hands the socket what it takes at
// once, keeping the rest of that record for the following polls. A client is dropped when it
// leaves half a record (or garbage) in its buffer for longer than the stall limit, when it does
// not take the rest of a reply within the stall limit, when it has said nothing within the stall
// limit of its connect, and when, with no request of it unanswered, it stays silent for longer
// than the idle limit. A connection beyond the table is refused: it gets the hello answer with
// the result 0x803F and is closed at once. Every client has a receive buffer and an id of its
// own for the life of its connection, and the header word a poll hands out always carries the id
// of the connection the record came from, whatever id the peer wrote into it; so a reply sent
// with that word reaches the peer that asked and no other.
#pragma once

#include "core/stream/stream.h"
#include "tarn/tarn_result.h"

#include <cstddef>
#include <cstdint>

// The socket table: the listening socket and up to 255 clients. Client ids are the non-zero
// bytes, so a client without an id always finds one free.
inline constexpr std::uint32_t TARN_STREAM_SERVER_SOCKETS = 256;
inline constexpr std::uint32_t TARN_STREAM_SERVER_CLIENTS = TARN_STREAM_SERVER_SOCKETS - 1;

// How long a client may leave an incomplete record in its buffer, or the rest of a reply in the
// server's, before it is dropped; also how long a new connection may stay silent.
inline constexpr std::uint64_t TARN_STREAM_SERVER_STALL_LIMIT_NS = 2000000000u;
// How long a client that has spoken, and has no request unanswered, may stay silent before it is
// dropped: a client that waits for an answer (a remote wait, say) is not idle.
inline constexpr std::uint64_t TARN_STREAM_SERVER_IDLE_LIMIT_NS = 10000000000u;
// The result in the hello answer to a connection that the full table refuses.
inline constexpr TARN_RESULT TARN_STREAM_SERVER_REFUSED = TARN_E_BUSY;

struct TARN_STREAM_SERVER_PARAMETERS {
    // 0 takes TARN_STREAM_SERVER_STALL_LIMIT_NS.
    std::uint64_t stall_limit_ns;
    // 0 takes TARN_STREAM_SERVER_IDLE_LIMIT_NS.
    std::uint64_t idle_limit_ns;
};

// One connected client, from the global memory pool.
struct TARN_STREAM_CLIENT {
    TARN_SOCKET* socket;
    std::uint32_t connection; // the server's connection counter when it came (0 skipped)
    std::uint8_t client_id;   // 0 until its first hello or data record
    std::uint8_t hello_answered;
    std::uint8_t spoken;   // it has sent something
    std::uint32_t awaited; // its data records delivered and not answered yet
    // When the bytes of an incomplete record were first seen waiting (monotonic ns), 0 when the
    // buffer holds no partial record.
    std::uint64_t partial_since_ns;
    // When it last sent something or was answered; when it connected, until then.
    std::uint64_t active_ns;
    // The part of the records sent to it that its socket did not take yet, [unsent_start,
    // unsent_end) of a buffer of TARN_STREAM_BUFFER_SIZE bytes made when first needed, and since
    // when it waits (0 while nothing waits).
    std::uint8_t* unsent;
    std::uint32_t unsent_start;
    std::uint32_t unsent_end;
    std::uint64_t unsent_since_ns;
    TARN_STREAM_RECEIVE_STATE receive;
};

struct TARN_STREAM_SERVER {
    TARN_SOCKET* listening;
    // Clients in the order they came; the first count entries are in use.
    TARN_STREAM_CLIENT* clients[TARN_STREAM_SERVER_CLIENTS];
    std::uint32_t count;
    std::uint32_t connection_counter;
    std::uint8_t client_id_counter; // the last id handed out (starts at 1, so the first is 2)
    std::uint64_t stall_limit_ns;
    std::uint64_t idle_limit_ns;
    // Where the search for a buffered record starts, so that one busy client cannot starve the
    // others.
    std::uint32_t next_client;
    std::uint8_t send_buffer[TARN_STREAM_BUFFER_SIZE];
    // Scratch of one wait: the sockets and their flags.
    TARN_SOCKET* wait_sockets[TARN_STREAM_SERVER_SOCKETS];
    std::uint8_t wait_flags[TARN_STREAM_SERVER_SOCKETS];
    std::uint32_t refused; // connections refused because the table was full
    std::uint32_t dropped; // clients dropped for stalling, garbage, silence or untaken replies
};

// Listens on the endpoint ("host:port"; an empty host is the IPv4 loopback address). Parameters
// may be null. 0x8001 without memory, the errors of TarnSocketListen; failure keeps nothing.
TARN_RESULT stream_server_create(const TARN_STREAM_SERVER_PARAMETERS* parameters,
                                 const char* endpoint, TARN_STREAM_SERVER** server);

// Closes and frees every client, closes the listening socket, frees the server; null is ignored.
void stream_server_destroy(TARN_STREAM_SERVER* server);

// Serves the server once: first a data record already buffered from an earlier read; else waits
// at most the time limit for the listening socket and the clients, accepts what is pending, reads
// once from every readable client without waiting, passes on the rest of earlier replies to the
// writable ones and answers hellos and byes; last, drops the clients that stalled or idled. 0
// when a data record was delivered (up to capacity payload bytes, *length the number copied,
// *header_word its header with byte 1 the client's own id); 2 when none was; 0x8048 when the
// listening socket failed; 0x8015 for null pointers. A client whose earlier reply has not left
// yet is not served until it has.
TARN_RESULT stream_server_poll(TARN_STREAM_SERVER* server, void* buffer, std::size_t capacity,
                               std::size_t* length, std::uint32_t* header_word,
                               std::uint64_t time_limit_ns);

// Sends a data record with the header word to the client whose id is its byte 1, without
// waiting: the socket takes what it can, the rest leaves with the following polls. 0x8002 when
// no client has that id; 0x8027 (and an error line in the log) for a payload longer than a
// receiver can take in one record (TARN_STREAM_SEND_PAYLOAD_SIZE); a client that fails, or
// still holds so much of its earlier replies that this record finds no room behind them, is
// dropped (0x8041).
TARN_RESULT stream_server_send_to_client(TARN_STREAM_SERVER* server, const void* payload,
                                         std::size_t length, std::uint32_t header_word);

// The local port the server listens on.
TARN_RESULT stream_server_port(const TARN_STREAM_SERVER* server, std::uint16_t* port);
