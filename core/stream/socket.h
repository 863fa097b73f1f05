// The socket layer: TCP over BSD sockets, always in non-blocking mode, with every wait bounded by
// a time limit in nanoseconds. Plain functions, called directly; they return TARN_RESULT.
//
// Sends never raise SIGPIPE (MSG_NOSIGNAL): a peer that has gone shows as 0x8041.
#pragma once

#include "tarn/tarn_types.h"

#include <cstddef>
#include <cstdint>

// One socket; handle -1 when none. The record comes from the global memory pool.
struct TARN_SOCKET {
    int handle;
};

// A time limit of all ones waits without limit.
inline constexpr std::uint64_t TARN_SOCKET_NO_LIMIT = ~std::uint64_t{0};

// Longest host text an endpoint may carry, terminator included.
inline constexpr std::size_t TARN_SOCKET_HOST_SIZE = 256;
// Longest port text, terminator included.
inline constexpr std::size_t TARN_SOCKET_PORT_SIZE = 32;

// Splits "host:port" at its first colon. No colon, nothing after it, or a part too long for its
// buffer → 0x8002. An empty host becomes the IPv4 loopback address "127.0.0.1". 0x8015 for null
// pointers.
TARN_RESULT TarnSocketParseEndpoint(const char* endpoint, char* host, std::size_t host_size,
                                    char* port, std::size_t port_size);

// Listens on the endpoint (IPv4, stream, TCP, passive look-up; backlog 255; keep-alive, address
// reuse, non-blocking). 0x8002 for a rejected endpoint or a failed look-up, 0x8050 when the socket
// cannot be set up, 0x8001 without memory, 0x8015 for null pointers.
TARN_RESULT TarnSocketListen(const char* endpoint, TARN_SOCKET** socket_out);

// Connects to the endpoint (look-up as for listening but not passive: 0x8002), keep-alive,
// non-blocking. A connection in progress is awaited at most time_limit_ns: 0 when it is
// established, 0x8050 when it failed (refused, unreachable), 0x8018 when the limit passed. On a
// failure *error, when given, holds the system's reason (ECONNREFUSED, ETIMEDOUT, ...; 0 for a
// rejected endpoint).
TARN_RESULT TarnSocketConnect(const char* endpoint, std::uint64_t time_limit_ns,
                              TARN_SOCKET** socket_out, int* error = nullptr);

// 0 and a new non-blocking socket, 2 when no connection is pending, 0x8001 without memory, 0x8041
// when accepting failed for another reason.
TARN_RESULT TarnSocketAccept(TARN_SOCKET* listening, TARN_SOCKET** socket_out);

// Shuts both directions down, closes the socket and frees the record; null is ignored.
void TarnSocketClose(TARN_SOCKET* socket);

// One recv into the buffer. 0 bytes (the peer closed) or an error → 0x8041. A socket that has
// nothing to read after all (spurious readiness) gives 0 with *received 0.
TARN_RESULT TarnSocketReceive(TARN_SOCKET* socket, void* buffer, std::size_t capacity,
                              std::size_t* received);

// One send. 0 bytes or an error → 0x8041; a shorter count than asked is returned as success (a
// full send buffer gives 0 with *sent 0).
TARN_RESULT TarnSocketSend(TARN_SOCKET* socket, const void* data, std::size_t length,
                           std::size_t* sent);

// Flag bits of TarnSocketSelect: what to wait for, and what happened.
inline constexpr std::uint8_t TARN_SOCKET_WAIT_READABLE = 0x10;
inline constexpr std::uint8_t TARN_SOCKET_WAIT_WRITABLE = 0x20;
inline constexpr std::uint8_t TARN_SOCKET_WAIT_ERROR = 0x40;
inline constexpr std::uint8_t TARN_SOCKET_READABLE = 0x01;
inline constexpr std::uint8_t TARN_SOCKET_WRITABLE = 0x02;
inline constexpr std::uint8_t TARN_SOCKET_ERROR = 0x04;
// Most sockets one wait takes (a listening socket and 256 clients fit).
inline constexpr std::uint32_t TARN_SOCKET_SELECT_MAX = 1024;

// Waits until one of the sockets is ready as its flags ask, at most time_limit_ns (all ones:
// without limit). The low four bits of every flag byte are cleared first and then report what
// happened. Null entries and sockets with handle -1 are skipped. A count of 0 or above
// TARN_SOCKET_SELECT_MAX, or no usable socket → 0x8002; time-out or a failed wait → 0x8018.
TARN_RESULT TarnSocketSelect(TARN_SOCKET* const* sockets, std::uint32_t count, std::uint8_t* flags,
                             std::uint64_t time_limit_ns);

// The local port a socket is bound to (a listening socket on port 0 learns its port here).
TARN_RESULT TarnSocketLocalPort(const TARN_SOCKET* socket, std::uint16_t* port);
