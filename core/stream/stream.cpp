// The stream transport's record framing and its client side.
#include "core/stream/stream.h"

#include "base/byteorder.h"
#include "base/deadline.h"
#include "core/memory/heap.h"
#include "core/result/result.h"
#include "tarn/tarn_result.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Turns the byte stream of a TCP socket into length-delimited records and back, and runs the
// client's end of a connection. A connection starts with a hello that must be answered before any
// data record flows; after that, sends go through the connection's send buffer and receives
// through its receive state, which keeps bytes read beyond one record for the next call. Waiting
// goes through stream_wait, and one Deadline per operation spreads the caller's time limit over
// its waits. Send buffer, sequence number and receive state belong to the connection and are used
// without a lock.
static TARN_RESULT stream_wait(TARN_SOCKET* socket, std::uint8_t wait_flags,
                               std::uint64_t remaining_ns);

using tarn::base::Deadline;
// Time limits pass through Deadline into TarnSocketSelect, so both must use the same value for "no
// limit"; otherwise an endless wait would become a bounded one, or the reverse.
static_assert(TARN_SOCKET_NO_LIMIT == Deadline::NO_LIMIT, "no limit means the same to both");

// Waits until the socket is ready as asked or has failed: 0 when ready, 0x8041 on the error flag,
// 0x8018 on time-out.
static TARN_RESULT stream_wait(TARN_SOCKET* socket, std::uint8_t wait_flags,
                               std::uint64_t remaining_ns)
{
    // The error bit is added whatever the caller asks for, so a broken connection ends the wait
    // instead of using up the time limit.
    std::uint8_t flags = static_cast<std::uint8_t>(wait_flags | TARN_SOCKET_WAIT_ERROR);
    TARN_RESULT result = TarnSocketSelect(&socket, 1, &flags, remaining_ns);
    if (TARN_FAILED(result)) {
        // Any failure of the wait other than a time-out counts as a broken connection.
        return result == TARN_E_CALL_TIMEOUT ? TARN_E_CALL_TIMEOUT : TARN_E_ABORTED;
    }
    if ((flags & TARN_SOCKET_ERROR) != 0) {
        return TARN_E_ABORTED;
    }
    // The wait succeeded but reported neither readiness nor an error. This gets its own code;
    // stream_receive_record and the hello wait both treat it as a time-out.
    if ((flags & (TARN_SOCKET_READABLE | TARN_SOCKET_WRITABLE)) == 0) {
        return TARN_E_BUSY;
    }
    return TARN_S_OK;
}

// The caller must have at least the flags byte in hand. Success with *total 0 is not an empty
// record: it means that more header bytes are needed before the length is known.
TARN_RESULT stream_record_length(const std::uint8_t* bytes, std::size_t available,
                                 std::uint64_t* total)
{
    *total = 0;
    const std::uint8_t flags = bytes[0];
    // The data flag is tested first, so a flags byte of 0x41 is measured as a data record although
    // it also carries a direction bit.
    if ((flags & TARN_STREAM_FLAG_DATA) != 0) {
        // The length field lies in bytes 4 to 7. The sum is made in 64 bits, so a payload length
        // of 0xFFFFFFFF plus the 8 header bytes cannot wrap round to a small total.
        if (available >= TARN_STREAM_DATA_HEADER_SIZE) {
            *total = TARN_STREAM_DATA_HEADER_SIZE + std::uint64_t{tarn::base::load_u32(bytes + 4)};
        }
        return TARN_S_OK;
    }
    // Control records count as 4 bytes, the hello answer too. Its result word would then be taken
    // for the next header, which is why stream_client_connect reads that answer itself and not
    // through the record reader.
    if ((flags & (TARN_STREAM_FLAG_TO_SERVER | TARN_STREAM_FLAG_TO_CLIENT)) != 0) {
        *total = TARN_STREAM_CONTROL_SIZE;
        return TARN_S_OK;
    }
    return TARN_E_FRAME_INTERNAL_DATA;
}

// Each pass first tries to deliver from the buffered bytes and reads from the socket when they
// hold no complete record, so a record that is already buffered is returned without a wait or a
// recv. On a time-out the partial bytes stay in the state, and a later call carries on with them.
TARN_RESULT stream_receive_record(TARN_SOCKET* socket, TARN_STREAM_RECEIVE_STATE* state,
                                  void* buffer, std::size_t capacity, std::size_t* length,
                                  std::uint32_t* header_word, std::uint64_t time_limit_ns,
                                  bool first_read_ready)
{
    if (socket == nullptr || state == nullptr || length == nullptr || header_word == nullptr ||
        (buffer == nullptr && capacity != 0)) {
        return TARN_E_INVALID_POINTER;
    }
    const Deadline deadline(time_limit_ns);
    bool wait_first = !first_read_ready;
    for (;;) {
        const std::size_t available = state->end - state->start;
        if (available >= TARN_STREAM_CONTROL_SIZE) {
            const std::uint8_t* record = state->buffer + state->start;
            std::uint64_t total = 0;
            TARN_RESULT result = stream_record_length(record, available, &total);
            // Nothing is consumed here, so the same bad header is met again by the next call; the
            // stream has no marker from which to resynchronise.
            if (TARN_FAILED(result)) {
                return result;
            }
            // A record that the buffer cannot hold never completes: the connection is as good as
            // closed, and waiting for the rest would only stall.
            if (total > TARN_STREAM_BUFFER_SIZE) {
                return TARN_E_ABORTED;
            }
            // A total of 0 means a data record of which 4 to 7 bytes are here: the length field is
            // not complete yet.
            if (total != 0 && available >= total) {
                std::size_t copied = 0;
                if (total > TARN_STREAM_CONTROL_SIZE && (record[0] & TARN_STREAM_FLAG_DATA) != 0) {
                    const std::size_t payload =
                        static_cast<std::size_t>(total) - TARN_STREAM_DATA_HEADER_SIZE;
                    // Payload beyond the capacity is lost, because the record is consumed whole.
                    // With capacity 100 and a payload of 300, *length becomes 100 and start moves
                    // on by 308.
                    copied = payload < capacity ? payload : capacity;
                    if (copied != 0) {
                        std::memcpy(buffer, record + TARN_STREAM_DATA_HEADER_SIZE, copied);
                    }
                }
                *length = copied;
                *header_word = tarn::base::load_u32(record);
                state->start += static_cast<std::uint32_t>(total);
                // An emptied buffer starts again at the front, which gives the next recv the full
                // space without moving bytes.
                if (state->start == state->end) {
                    state->start = 0;
                    state->end = 0;
                }
                return TARN_S_OK;
            }
        }
        // Make room behind the buffered bytes: a record that fits the buffer but begins late in
        // it moves to the front.
        if (state->start != 0 && state->end == TARN_STREAM_BUFFER_SIZE) {
            std::memmove(state->buffer, state->buffer + state->start, available);
            state->start = 0;
            state->end = static_cast<std::uint32_t>(available);
        }
        if (wait_first) {
            TARN_RESULT result =
                stream_wait(socket, TARN_SOCKET_WAIT_READABLE, deadline.remaining_ns());
            if (TARN_FAILED(result)) {
                return result == TARN_E_BUSY ? TARN_E_CALL_TIMEOUT : result;
            }
        }
        // The caller's word that the socket is ready covers one read; later passes wait first.
        wait_first = true;
        std::size_t received = 0;
        TARN_RESULT result = TarnSocketReceive(socket, state->buffer + state->end,
                                               TARN_STREAM_BUFFER_SIZE - state->end, &received);
        if (TARN_FAILED(result)) {
            return result;
        }
        state->end += static_cast<std::uint32_t>(received);
        // Readiness can be spurious and give no bytes. Without this check, a socket that keeps
        // reporting ready could hold the loop past the time limit.
        if (received == 0 && deadline.remaining_ns() == 0) {
            return TARN_E_CALL_TIMEOUT;
        }
    }
}

// With length 0 this succeeds without touching the socket. After a failure part of the data may
// already be on the wire, and the caller is not told how much.
TARN_RESULT stream_send_all(TARN_SOCKET* socket, const void* data, std::size_t length,
                            std::uint64_t time_limit_ns)
{
    if (socket == nullptr || (data == nullptr && length != 0)) {
        return TARN_E_INVALID_POINTER;
    }
    const Deadline deadline(time_limit_ns);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // A short send leaves the rest of the record to a further send: a record cut short would
    // desynchronise the stream for good.
    while (length != 0) {
        TARN_RESULT result =
            stream_wait(socket, TARN_SOCKET_WAIT_WRITABLE, deadline.remaining_ns());
        if (TARN_FAILED(result)) {
            return result;
        }
        std::size_t sent = 0;
        result = TarnSocketSend(socket, bytes, length, &sent);
        if (TARN_FAILED(result)) {
            return result;
        }
        // The socket reported writable but took nothing; with the time used up, the loop ends here
        // rather than trying again.
        if (sent == 0 && deadline.remaining_ns() == 0) {
            return TARN_E_CALL_TIMEOUT;
        }
        bytes += sent;
        length -= sent;
    }
    return TARN_S_OK;
}

namespace {

// Says what happened into the caller's buffer, when there is one.
__attribute__((format(printf, 3, 4))) void say_why(char* why, std::size_t size, const char* format,
                                                   ...)
{
    // Callers may pass no buffer, so the messages can be produced without a check at each place.
    // Longer texts are cut to the buffer, terminator included.
    if (why == nullptr || size == 0) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(why, size, format, arguments);
    va_end(arguments);
}

constexpr std::uint64_t milliseconds(std::uint64_t ns)
{
    return ns / 1000000u;
}

} // namespace

TARN_RESULT stream_client_connect(const char* endpoint, TARN_STREAM_CONNECTION** connection,
                                  char* why, std::size_t why_size)
{
    // Done before the pointer check, so that why is set on every return and holds no text from an
    // earlier call.
    say_why(why, why_size, "%s", "");
    if (endpoint == nullptr || connection == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    auto* record =
        static_cast<TARN_STREAM_CONNECTION*>(memory_alloc(sizeof(TARN_STREAM_CONNECTION)));
    if (record == nullptr) {
        say_why(why, why_size, "no memory for the connection");
        return TARN_E_NO_MEMORY;
    }
    // Zeroing gives an empty receive state, sequence 0 and a null socket. The failure path below
    // can therefore hand the socket to TarnSocketClose even when no connection came about.
    std::memset(record, 0, sizeof(*record));
    int error = 0;
    TARN_RESULT result =
        TarnSocketConnect(endpoint, TARN_STREAM_CONNECT_TIME_LIMIT_NS, &record->socket, &error);
    if (result == TARN_E_INVALID_ARGUMENTS) {
        say_why(why, why_size, "the address is not host:port, or its host cannot be looked up");
    } else if (result == TARN_E_CALL_TIMEOUT) {
        say_why(why, why_size, "timed out: no connection within %" PRIu64 " ms",
                milliseconds(TARN_STREAM_CONNECT_TIME_LIMIT_NS));
    } else if (TARN_FAILED(result) && error == ECONNREFUSED) {
        say_why(why, why_size, "connection refused: nothing listens there");
    } else if (TARN_FAILED(result)) {
        say_why(why, why_size, "cannot connect: %s",
                error != 0 ? std::strerror(error) : "reason unknown");
    }
    if (TARN_SUCCEEDED(result)) {
        const std::uint8_t hello[TARN_STREAM_CONTROL_SIZE] = {TARN_STREAM_HELLO, 0, 0, 0};
        // A limit of 0 allows no waiting: the four bytes must fit the send buffer of the new
        // connection at once, or the connect fails.
        result = stream_send_all(record->socket, hello, sizeof(hello), 0);
        if (TARN_FAILED(result)) {
            say_why(why, why_size, "the connection broke while the hello was sent");
        }
    }
    if (TARN_SUCCEEDED(result)) {
        // Exactly the eight bytes of the answer are read; anything the server sends behind them
        // belongs to the records that follow.
        const Deadline deadline(TARN_STREAM_HELLO_TIME_LIMIT_NS);
        std::uint8_t answer[TARN_STREAM_HELLO_ANSWER_SIZE];
        std::size_t have = 0;
        // The answer may arrive in pieces, for instance 3 bytes and then 5; have counts them, and
        // the one deadline covers all the reads.
        while (TARN_SUCCEEDED(result) && have < sizeof(answer)) {
            result =
                stream_wait(record->socket, TARN_SOCKET_WAIT_READABLE, deadline.remaining_ns());
            if (result == TARN_E_ABORTED) {
                // A server that refuses closes at once, and its close may reset the connection
                // when our hello reached it after its answer went out: the answer still waits
                // in our receive queue, so it is read before the error counts.
                std::size_t received = 0;
                if (TARN_SUCCEEDED(TarnSocketReceive(record->socket, answer + have,
                                                     sizeof(answer) - have, &received)) &&
                    received != 0) {
                    have += received;
                    // The bytes that were rescued clear the error. If the answer is still short,
                    // the next pass waits again and ends on the error once nothing more can be
                    // read.
                    result = TARN_S_OK;
                    continue;
                }
            }
            if (TARN_FAILED(result)) {
                if (result == TARN_E_CALL_TIMEOUT || result == TARN_E_BUSY) {
                    say_why(why, why_size,
                            "timed out: no answer to the hello within %" PRIu64 " ms",
                            milliseconds(TARN_STREAM_HELLO_TIME_LIMIT_NS));
                } else {
                    say_why(why, why_size, "the connection failed before the hello was answered");
                }
                // A time-out is also returned as 0x8041, so a caller can tell silence from a
                // broken connection by the text in why alone.
                result = TARN_E_ABORTED; // no answer
                break;
            }
            std::size_t received = 0;
            result =
                TarnSocketReceive(record->socket, answer + have, sizeof(answer) - have, &received);
            if (TARN_FAILED(result)) {
                say_why(why, why_size,
                        "closed the connection after %zu of the %zu bytes of the hello answer",
                        have, sizeof(answer));
            }
            have += received;
        }
        if (TARN_SUCCEEDED(result)) {
            const std::uint32_t answer_result = tarn::base::load_u32(answer + 4);
            if (answer[0] != TARN_STREAM_HELLO_ANSWER) {
                result = TARN_E_FRAME_INTERNAL_DATA;
                say_why(why, why_size,
                        "answered wrongly: the answer to the hello is no hello answer (it begins "
                        "%02X %02X %02X %02X)",
                        answer[0], answer[1], answer[2], answer[3]);
            } else if (TARN_FAILED(answer_result)) {
                result = answer_result;
                say_why(why, why_size, "refused the hello with 0x%04" PRIX32 " (%s)", answer_result,
                        return_code_text(answer_result));
            } else {
                record->client_id = answer[1];
            }
        }
    }
    // One clean-up for all failures after the allocation; *connection is left as it was.
    if (TARN_FAILED(result)) {
        TarnSocketClose(record->socket);
        memory_free(record);
        return result;
    }
    *connection = record;
    return TARN_S_OK;
}

void stream_client_disconnect(TARN_STREAM_CONNECTION* connection)
{
    if (connection == nullptr) {
        return;
    }
    if (connection->socket != nullptr) {
        std::uint8_t flags = TARN_SOCKET_WAIT_WRITABLE | TARN_SOCKET_WAIT_ERROR;
        // A limit of 0 makes this a poll, so that disconnecting does not hang on a peer that has
        // stopped reading.
        if (TARN_SUCCEEDED(TarnSocketSelect(&connection->socket, 1, &flags, 0)) &&
            (flags & TARN_SOCKET_WRITABLE) != 0 && (flags & TARN_SOCKET_ERROR) == 0) {
            const std::uint8_t bye[TARN_STREAM_CONTROL_SIZE] = {TARN_STREAM_BYE,
                                                                connection->client_id, 0, 0};
            std::size_t sent = 0;
            TarnSocketSend(connection->socket, bye, sizeof(bye), &sent);
        }
        TarnSocketClose(connection->socket);
    }
    memory_free(connection);
}

TARN_RESULT stream_client_send(TARN_STREAM_CONNECTION* connection, const void* payload,
                               std::size_t length, std::uint32_t* header_word,
                               std::uint64_t time_limit_ns)
{
    if (connection == nullptr || connection->socket == nullptr || header_word == nullptr ||
        (payload == nullptr && length != 0)) {
        return TARN_E_INVALID_POINTER;
    }
    // The length field of the header has 32 bits; a longer payload would be announced with a
    // truncated length.
    if (length > 0xFFFFFFFFu) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint32_t word = *header_word;
    if (word == 0) {
        // The number is used up even when the send fails. After 65535 the 16-bit counter wraps to
        // 0, which is skipped, and 1 follows.
        ++connection->sequence;
        if (connection->sequence == 0) {
            connection->sequence = 1;
        }
        // Client id 2 and sequence number 5 give 0x00050240: flags in the low byte, the id above
        // them, the number in the upper half.
        word = TARN_STREAM_FLAG_DATA | static_cast<std::uint32_t>(connection->client_id) << 8 |
               static_cast<std::uint32_t>(connection->sequence) << 16;
    }
    const Deadline deadline(time_limit_ns);
    std::uint8_t* buffer = connection->send_buffer;
    tarn::base::store_u32(buffer, word);
    tarn::base::store_u32(buffer + 4, static_cast<std::uint32_t>(length));
    // Header and first part of the payload leave together from the send buffer. Of 10000 payload
    // bytes, 8184 go with the header and the other 1816 are sent straight from the caller's
    // memory.
    const std::size_t first =
        length < TARN_STREAM_SEND_PAYLOAD_SIZE ? length : TARN_STREAM_SEND_PAYLOAD_SIZE;
    if (first != 0) {
        std::memcpy(buffer + TARN_STREAM_DATA_HEADER_SIZE, payload, first);
    }
    TARN_RESULT result = stream_send_all(
        connection->socket, buffer, TARN_STREAM_DATA_HEADER_SIZE + first, deadline.remaining_ns());
    if (TARN_SUCCEEDED(result) && length > first) {
        result =
            stream_send_all(connection->socket, static_cast<const std::uint8_t*>(payload) + first,
                            length - first, deadline.remaining_ns());
    }
    // On failure *header_word keeps the caller's value, so a 0 still asks for a new record on the
    // next call.
    if (TARN_SUCCEEDED(result)) {
        *header_word = word;
    }
    return result;
}

TARN_RESULT stream_client_receive(TARN_STREAM_CONNECTION* connection, void* buffer,
                                  std::size_t capacity, std::size_t* length,
                                  std::uint32_t* header_word, std::uint64_t time_limit_ns)
{
    if (connection == nullptr || connection->socket == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // length and header_word are checked for null inside this call, so *header_word may be read
    // once it has succeeded.
    TARN_RESULT result = stream_receive_record(connection->socket, &connection->receive, buffer,
                                               capacity, length, header_word, time_limit_ns, false);
    if (TARN_SUCCEEDED(result)) {
        // Bits 8-15 are the id. The next new record that stream_client_send builds carries it.
        connection->client_id = static_cast<std::uint8_t>(*header_word >> 8);
    }
    return result;
}
