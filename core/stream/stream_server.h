// The server side of the stream transport: a listening socket with a table of clients, served by
// polling from one thread. Plain functions, called directly; they return TARN_RESULT.
//
// The server is reachable by anything that can reach its port, and it waits on no peer: every
// poll reads only what a socket already holds, a client that leaves half a record (or garbage)
// behind for longer than the stall limit is dropped, a send that its peer does not take within
// the caller's limit drops that peer, and a connection beyond the table is closed as soon as it
// is accepted. Every client has a receive buffer and an id of its own for the life of its
// connection, and the header word a poll hands out always carries the id of the connection the
// record came from, whatever id the peer wrote into it; so a reply sent with that word reaches
// the peer that asked and no other.
#pragma once

#include "core/stream/stream.h"

#include <cstddef>
#include <cstdint>

// The socket table: the listening socket and up to 255 clients. Client ids are the non-zero
// bytes, so a client without an id always finds one free.
inline constexpr std::uint32_t TARN_STREAM_SERVER_SOCKETS = 256;
inline constexpr std::uint32_t TARN_STREAM_SERVER_CLIENTS = TARN_STREAM_SERVER_SOCKETS - 1;

// How long a client may leave an incomplete record in its buffer before it is dropped.
inline constexpr std::uint64_t TARN_STREAM_SERVER_STALL_LIMIT_NS = 2000000000u;

struct TARN_STREAM_SERVER_PARAMETERS {
    // 0 takes TARN_STREAM_SERVER_STALL_LIMIT_NS.
    std::uint64_t stall_limit_ns;
};

// One connected client, from the global memory pool.
struct TARN_STREAM_CLIENT {
    TARN_SOCKET* socket;
    std::uint32_t connection; // the server's connection counter when it came (0 skipped)
    std::uint8_t client_id;   // 0 until its first hello or data record
    std::uint8_t hello_answered;
    // When the bytes of an incomplete record were first seen waiting (monotonic ns), 0 when the
    // buffer holds no partial record.
    std::uint64_t partial_since_ns;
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
    // Where the search for a buffered record starts, so that one busy client cannot starve the
    // others.
    std::uint32_t next_client;
    std::uint8_t send_buffer[TARN_STREAM_BUFFER_SIZE];
    // Scratch of one wait: the sockets and their flags.
    TARN_SOCKET* wait_sockets[TARN_STREAM_SERVER_SOCKETS];
    std::uint8_t wait_flags[TARN_STREAM_SERVER_SOCKETS];
    std::uint32_t refused; // connections closed at once because the table was full
    std::uint32_t dropped; // clients dropped for stalling, garbage or a failed send
};

// Listens on the endpoint ("host:port"; an empty host is the IPv4 loopback address). Parameters
// may be null. 0x8001 without memory, the errors of TarnSocketListen; failure keeps nothing.
TARN_RESULT stream_server_create(const TARN_STREAM_SERVER_PARAMETERS* parameters,
                                 const char* endpoint, TARN_STREAM_SERVER** server);

// Closes and frees every client, closes the listening socket, frees the server; null is ignored.
void stream_server_destroy(TARN_STREAM_SERVER* server);

// Serves the server once: first a data record already buffered from an earlier read; else waits
// at most the time limit for the listening socket and the clients, accepts what is pending, reads
// once from every readable client without waiting and answers hellos and byes. 0 when a data
// record was delivered (up to capacity payload bytes, *length the number copied, *header_word its
// header with byte 1 the client's own id); 2 when none was; 0x8048 when the listening socket
// failed; 0x8015 for null pointers.
TARN_RESULT stream_server_poll(TARN_STREAM_SERVER* server, void* buffer, std::size_t capacity,
                               std::size_t* length, std::uint32_t* header_word,
                               std::uint64_t time_limit_ns);

// Sends a data record with the header word to the client whose id is its byte 1, within the time
// limit. 0x8002 when no client has that id; 0x8027 (and an error line in the log) for a payload
// longer than a receiver can take in one record (TARN_STREAM_SEND_PAYLOAD_SIZE); a send that
// fails or times out drops the client and returns 0x8041 or 0x8018.
TARN_RESULT stream_server_send_to_client(TARN_STREAM_SERVER* server, const void* payload,
                                         std::size_t length, std::uint32_t header_word,
                                         std::uint64_t time_limit_ns);

// The local port the server listens on.
TARN_RESULT stream_server_port(const TARN_STREAM_SERVER* server, std::uint16_t* port);
