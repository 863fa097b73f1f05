// The resource-manager client. Several masters on one computer coordinate through a resource
// manager reached over TCP at the library setting "ResourceManager.Location": a master opens a
// channel there, publishes items under it, reads other channels' items, and claims and releases
// named resources. One connection carries one request and one answer at a time; its caller
// serialises the requests. Plain functions, called directly; they return TARN_RESULT.
//
// Every request waits at most 1 s for its answer: a silent resource manager fails it with 0x8018,
// a closed connection with 0x8041. A failure answer returns the result it carries; an unexpected
// or incomplete answer gives 0x8002; a missing connection 0x8015.
#pragma once

#include "core/env/env.h"
#include "core/resmgr/resmgr_protocol.h"
#include "core/stream/stream.h"
#include "tarn/tarn_types.h"

#include <cstddef>
#include <cstdint>

struct TARN_THREAD;

// How a request ended: the log tells a refusal by the resource manager from a connection that is
// gone, though the codes they give may be the same to the caller.
enum class TarnResmgrOutcome : std::uint8_t {
    answered,  // an answer came that is not a failure
    refused,   // the resource manager answered with a failure
    lost,      // the connection closed or failed
    timed_out, // no answer in time
    malformed, // an answer too short to be one
};

// One request as the client remembers it: what it asked and how long it waited.
inline constexpr std::size_t TARN_RESMGR_NAME_KEPT = 64;
struct TARN_RESMGR_REQUEST_TIME {
    std::uint32_t code; // the request code; 0 before the first request
    std::uint32_t channel;
    char name[TARN_RESMGR_NAME_KEPT]; // item or resource name (cut), empty for the others
    std::uint64_t elapsed_ns;         // from sending to the answer, or to giving up
    TARN_RESULT result;
    TarnResmgrOutcome outcome;
};

// From the heap of the environment that connected.
struct TARN_RESMGR_CONNECTION {
    TARN_STREAM_CONNECTION* stream;
    std::uint8_t* message; // TARN_RESMGR_MESSAGE_SIZE bytes, from the same heap
    // The channel of this connection that holds "PerformanceMeasure". The resource manager
    // grants the claim to one channel at a time, so closing any other channel leaves it alone.
    std::uint32_t measured_channel;
    std::uint8_t measuring;
    // The series of requests under way (resmgr_begin_series): the monotonic time in ns by which
    // every request of it must be answered, 0 while there is none.
    std::uint64_t series_end_ns;
    // The slowest request since the series began (since the connection, without one), and the
    // last request.
    TARN_RESMGR_REQUEST_TIME slowest;
    TARN_RESMGR_REQUEST_TIME last;
    // The connection has closed or failed, under a request or while it was idle: that was
    // logged as a warning, once, and every later request fails at once with 0x8041 (the
    // resource manager does not come back on this connection). Set by the request or by the
    // watcher, so only ever read and written atomically (std::atomic_ref).
    std::uint8_t lost;
    // Watches the connection between requests: a resource manager that goes away while the
    // library runs is said when it goes, not at the next request. Null for a connection made
    // by hand (tests).
    TARN_THREAD* watcher;
};

// How long a request may wait for its answer (and for its record to leave).
inline constexpr std::uint64_t TARN_RESMGR_TIME_LIMIT_NS = 1000000000u;

// Connects to the endpoint of "ResourceManager.Location" of the library's INI block. 0x8001
// without memory; the connect's error (0x8050 nobody listening, 0x8041 no hello answer, 0x8002 a
// bad endpoint); on failure nothing is kept and the log says where it looked and what happened.
// The connection's watcher thread ("tarn_resmgr") then looks for the peer's close, which it
// logs as the request path does, once; a watcher that cannot be started leaves the drop to be
// found at the next request, as before.
TARN_RESULT resmgr_connect(TARN_ENV* env, TARN_RESMGR_CONNECTION** connection);

// Stops the watcher, says bye, closes the connection and frees it into env's heap; null is
// ignored.
TARN_RESULT resmgr_disconnect(TARN_ENV* env, TARN_RESMGR_CONNECTION* connection);

// Begins a series of requests that must be done within limit_ns as a whole: each request of it
// waits for its answer at most until the series' end as well as at most its own 1 s, and a
// request asked after the end fails with 0x8018 without sending anything. The series' slowest
// request starts afresh. A series lasts until resmgr_end_series.
void resmgr_begin_series(TARN_RESMGR_CONNECTION* connection, std::uint64_t limit_ns);
void resmgr_end_series(TARN_RESMGR_CONNECTION* connection);
// Describes a remembered request in words ("get MASTER_CONFIG of channel 3", "list the
// channels"), terminated and cut to the capacity.
void resmgr_describe_request(const TARN_RESMGR_REQUEST_TIME* request, char* text,
                             std::size_t capacity);

// Says in words why the last request failed, for a line of the caller's own ("the resource
// manager refuses it (0x803F)", "the connection to the resource manager is lost", "no answer
// within 1000 ms"); terminated and cut to the capacity.
void resmgr_describe_failure(const TARN_RESMGR_CONNECTION* connection, char* text,
                             std::size_t capacity);

// Sends the prepared message and waits for the answer with the same header word, skipping
// answers to earlier requests. 0 and the answer in the message buffer; the result of a failure
// answer (a failure answer whose result is not an error code gives 0x8003); 0x8002 for an answer
// shorter than a message; 0x8018 when no answer came in time (within 1 s, and within the end of
// the series under way); 0x8041 when the connection closed or failed, which is logged as a
// warning the first time. The request, its time and how it ended are remembered in the
// connection.
TARN_RESULT resmgr_transact(TARN_RESMGR_CONNECTION* connection);

// Opens a channel (the number argument is passed on) and, unless "DisablePerformanceMeasure" is
// set, claims "PerformanceMeasure" for it; the claim's failure is not reported. 0x8002 when the
// answer is not an open answer.
TARN_RESULT resmgr_open_channel(TARN_RESMGR_CONNECTION* connection, std::uint32_t number,
                                std::uint32_t* channel);
// Releases "PerformanceMeasure" when this channel holds it, then closes the channel.
TARN_RESULT resmgr_close_channel(TARN_RESMGR_CONNECTION* connection, std::uint32_t channel);
// Sets an item of the channel. Texts of 256 characters or more → 0x8002 before anything is sent;
// null texts are sent empty (as in every request below).
TARN_RESULT resmgr_announce(TARN_RESMGR_CONNECTION* connection, std::uint32_t channel,
                            const char* item_name, const char* item_text);
TARN_RESULT resmgr_claim_name(TARN_RESMGR_CONNECTION* connection, std::uint32_t channel,
                              const char* resource_name);
TARN_RESULT resmgr_release_name(TARN_RESMGR_CONNECTION* connection, std::uint32_t channel,
                                const char* resource_name);
// Lists the open channels: *count in is the array's capacity, out the number of ids copied (never
// more than the capacity, never more than 127). 0x8002 when the answer is not a list answer.
TARN_RESULT resmgr_list_items(TARN_RESMGR_CONNECTION* connection, std::uint32_t* channels,
                              std::uint32_t* count);
// Reads an item of a channel into text (capacity bytes, the caller's buffer); a missing item reads
// as the empty text. 0x8002 when the answer is not an item answer, or its text has no terminator
// within its 256 bytes or does not fit the buffer with its terminator.
TARN_RESULT resmgr_get_item(TARN_RESMGR_CONNECTION* connection, std::uint32_t channel,
                            const char* item_name, char* text, std::size_t capacity);
