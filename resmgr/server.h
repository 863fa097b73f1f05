// The stand-in resource manager: a TCP service that keeps channels with items and claimed
// resource names for the masters of one computer, speaking the resource-manager protocol over
// the stream transport (hello and bye records, 520-byte messages as data records).
//
// One thread serves every connection with poll(); a Server runs it from construction to stop()
// or destruction. Everything it receives is checked: a record that cannot be a record of the
// protocol (invalid flags, longer than 8,192 bytes) or a bye ends the connection; a message of the
// wrong length, an unterminated text or an unknown code is answered with a failure answer (9).
// When a connection ends, by bye or by dropping, its channels close and their items and claims
// are freed.
//
// Failure results in answers (code 9, the result at offset 8):
//   0x8002 TARN_E_INVALID_ARGUMENTS  message not 520 bytes; a text without terminator within its
//                                    256 bytes; an empty item or resource name; no such channel
//   0x8004 TARN_E_NOT_IMPLEMENTED    unknown code
//   0x8027 TARN_E_BUFFER_LIMIT       too many channels on the connection, items or claims on the
//                                    channel, or items or claims in the whole server
//   0x803F TARN_E_BUSY               the resource name is claimed by another channel
//   0x8045 TARN_E_NOT_PERMITTED      the channel belongs to another connection (items of every
//                                    channel may be read, only its owner changes or closes it)
//   0x8047 TARN_E_BAD_OBJECT         release of a name that the channel does not hold
// Successful requests without an answer of their own (set item, claim, release, close) are
// answered with code 8 and the channel in value; reading an item of a channel that does not
// exist, or that it does not have, answers the empty text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarn::resmgr {

struct ServerOptions {
    // "address:port" with a decimal port from 1 to 65535; port 0 takes a free port (see
    // Server::port()).
    std::string listen = "127.0.0.1:0";
    // Keep every request received, in order (Server::recorded()).
    bool record = false;
    // Connections beyond this are accepted and closed at once.
    std::size_t max_connections = 256;
    std::size_t max_channels_per_connection = 64;
    std::size_t max_items_per_channel = 256;
    std::size_t max_claims_per_channel = 256;
    // The items and the claims of all channels together. Beyond them set item and claim answer
    // 0x8027, as at the limits per channel: those alone would let 256 connections hold gigabytes,
    // while with these the server stays within some tens of megabytes whatever its clients send.
    std::size_t max_items = 16384;
    std::size_t max_claims = 16384;
    // A connection that leaves a record half-sent, or does not read its answers, for longer than
    // this is dropped.
    std::chrono::milliseconds stall_limit{5000};
    // A connection over which neither a hello nor a request has arrived this long after it was
    // accepted is dropped, so that connections that only sit there cannot take every place of
    // max_connections. A quiet connection that has said hello stays: the library holds its
    // connection from its start to its end and speaks only when a master is created or freed.
    std::chrono::milliseconds idle_limit{5000};
};

// One request as it arrived: a data record's message, decoded by its code. Texts are kept only
// for the codes that carry them (set item: both; claim, release, get item: text 1), cut at their
// terminator or at 256 bytes.
struct RecordedRequest {
    std::uint32_t connection = 0; // 1, 2, ... in the order the connections were accepted
    std::size_t length = 0;       // payload bytes of the record (520 for a well-formed message)
    std::uint32_t code = 0;       // 0 for a record too short to carry a code
    std::uint32_t value = 0;
    std::uint32_t number = 0; // the open request's number argument
    std::string text1;
    std::string text2;
    std::uint32_t answer_code = 0; // the code answered: 8, 11, 13 or 9
    std::uint32_t result = 0;      // 0, or the failure answer's result

    // A compact form for assertions: "open 1", "set 1 MASTER_CONFIG=QORMaster",
    // "claim 1 PerformanceMeasure", "release 1 ...", "close 1", "list", "get 2 MASTER_CONFIG",
    // "code 99 0", with " -> 0x803F" appended for a failure answer.
    std::string describe() const;
    bool operator==(const RecordedRequest&) const = default;
};

class Server {
public:
    // Binds, listens and starts serving. Throws std::invalid_argument for a bad listen text (its
    // message says what is wrong with it) and std::system_error when the socket cannot be set up
    // or the thread started.
    explicit Server(ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The port it listens on (the free port chosen for port 0).
    std::uint16_t port() const;
    // "address:port" with the actual port: the value for "ResourceManager.Location".
    std::string endpoint() const;

    // Stops serving and closes every connection; idempotent, also done by the destructor.
    void stop();

    std::vector<RecordedRequest> recorded() const;
    // describe() of every recorded request.
    std::vector<std::string> recorded_descriptions() const;
    void clear_recording();

    std::size_t connection_count() const;
    std::size_t channel_count() const;
    // Wait until the condition holds, at most the limit; false when it did not.
    bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const;
    bool wait_for_recorded(std::size_t count, std::chrono::milliseconds limit) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tarn::resmgr
