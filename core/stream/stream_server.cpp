// The stream transport's server side: accepting, reading and sending without waiting on any
// peer, handing out client ids, answering hellos and byes, and dropping the clients that stall,
// idle or do not take their replies.
#include "core/stream/stream_server.h"

#include "base/byteorder.h"
#include "base/deadline.h"
#include "core/log/log.h"
#include "core/memory/heap.h"
#include "tarn/tarn_result.h"

#include <cstring>

namespace {

// Serves many clients from one thread of calls: stream_server_poll waits once on the listening
// socket and the clients, reads what has arrived into per-client buffers and hands out one data
// record per call, and stream_server_send_to_client routes a reply by the client id in the header
// word. Hellos and byes are handled inside the poll. Replies that a socket does not take at once
// wait in the client's own buffer and are flushed by later polls or sends, so the owner must keep
// polling. Clients sit in one dense table whose order shifts on a drop, so indexes and client
// pointers do not outlive one. The server's buffers and counters are shared without a lock.
TARN_RESULT server_add_client(TARN_STREAM_SERVER* server, TARN_SOCKET* socket);
void server_drop_client(TARN_STREAM_SERVER* server, std::uint32_t index, const char* why);
std::uint8_t server_next_client_id(TARN_STREAM_SERVER* server);
TARN_RESULT server_take_record(TARN_STREAM_CLIENT* client, const std::uint8_t** record,
                               std::uint64_t* total);
bool server_serve_buffered(TARN_STREAM_SERVER* server, void* buffer, std::size_t capacity,
                           std::size_t* length, std::uint32_t* header_word);
void server_read_client(TARN_STREAM_SERVER* server, std::uint32_t index);
TARN_RESULT server_send_record(TARN_STREAM_SERVER* server, std::uint32_t index,
                               const std::uint8_t* record, std::size_t length);
void server_refuse(TARN_SOCKET* socket);
void server_drop_stalled(TARN_STREAM_SERVER* server);

// The table must have a free slot; stream_server_poll checks that first. The socket belongs to the
// client only on success, and after a failure the caller still has to close it.
TARN_RESULT server_add_client(TARN_STREAM_SERVER* server, TARN_SOCKET* socket)
{
    auto* client = static_cast<TARN_STREAM_CLIENT*>(memory_alloc(sizeof(TARN_STREAM_CLIENT)));
    if (client == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // Zero has a meaning in these fields: no client id yet, nothing said yet, no unsent buffer,
    // and time stamps whose clocks are not running.
    std::memset(client, 0, sizeof(*client));
    client->socket = socket;
    // The time of acceptance starts the limit for a client that connects and says nothing.
    client->active_ns = tarn::base::monotonic_ns();
    ++server->connection_counter;
    if (server->connection_counter == 0) {
        server->connection_counter = 1;
    }
    client->connection = server->connection_counter;
    server->clients[server->count++] = client;
    return TARN_S_OK;
}

// Removes the client from the table (the others keep their order), closes its socket and frees
// its record. With a reason, the drop is counted and said in the log.
void server_drop_client(TARN_STREAM_SERVER* server, std::uint32_t index, const char* why)
{
    TARN_STREAM_CLIENT* client = server->clients[index];
    if (why != nullptr) {
        tarn_log(TARN_LOG_DEBUG, "Stream server: dropped connection %u: %s", client->connection,
                 why);
        ++server->dropped;
    }
    // Dropping index 1 of 5 moves three pointers down; for the last client the size is 0.
    std::memmove(&server->clients[index], &server->clients[index + 1],
                 (server->count - index - 1) * sizeof(server->clients[0]));
    --server->count;
    server->clients[server->count] = nullptr;
    // The turn must stay with the same client: with next_client 3, dropping index 1 moves that
    // client to slot 2. Without this, a client would be passed over.
    if (server->next_client > index) {
        --server->next_client;
    }
    TarnSocketClose(client->socket);
    memory_free(client->unsent);
    memory_free(client);
}

// The next id after the counter that is neither 0 nor held by a live client. The table holds at
// most 255 clients and the one asking has none yet, so at most 254 of the 255 ids are held.
std::uint8_t server_next_client_id(TARN_STREAM_SERVER* server)
{
    for (;;) {
        ++server->client_id_counter;
        // The id is the low byte of the counter, so 255 is followed by 0, which is skipped because
        // it stands for "no id yet".
        const std::uint8_t id = server->client_id_counter;
        if (id == 0) {
            continue;
        }
        bool held = false;
        for (std::uint32_t i = 0; i < server->count && !held; ++i) {
            held = server->clients[i]->client_id == id;
        }
        if (!held) {
            return id;
        }
    }
}

// The first buffered record of the client: 0 with the record and its total length when it is
// complete; 2 when it is not complete yet (the buffer is compacted so that the rest fits);
// 0x8038 for an invalid header; 0x8041 for a record longer than the buffer.
TARN_RESULT server_take_record(TARN_STREAM_CLIENT* client, const std::uint8_t** record,
                               std::uint64_t* total)
{
    TARN_STREAM_RECEIVE_STATE& state = client->receive;
    const std::size_t available = state.end - state.start;
    if (available == 0) {
        state.start = 0;
        state.end = 0;
        return TARN_S_NO_MORE_ITEMS;
    }
    std::uint64_t length = 0;
    // With 4 to 7 bytes of a data record the length stays 0, and the code falls through to the
    // compaction below.
    if (available >= TARN_STREAM_CONTROL_SIZE) {
        const TARN_RESULT result =
            stream_record_length(state.buffer + state.start, available, &length);
        if (TARN_FAILED(result)) {
            return result;
        }
        if (length > TARN_STREAM_BUFFER_SIZE) {
            return TARN_E_ABORTED;
        }
        if (length != 0 && available >= length) {
            *record = state.buffer + state.start;
            *total = length;
            return TARN_S_OK;
        }
    } else if ((state.buffer[state.start] & (TARN_STREAM_FLAG_DATA | TARN_STREAM_FLAG_TO_SERVER |
                                             TARN_STREAM_FLAG_TO_CLIENT)) == 0) {
        return TARN_E_FRAME_INTERNAL_DATA;
    }
    if (state.start != 0) {
        std::memmove(state.buffer, state.buffer + state.start, available);
        state.start = 0;
        state.end = static_cast<std::uint32_t>(available);
    }
    return TARN_S_NO_MORE_ITEMS;
}

// total comes from server_take_record and is at most the buffer size, so the cast loses nothing.
// The bytes themselves are not moved or cleared.
void server_consume(TARN_STREAM_CLIENT* client, std::uint64_t total)
{
    client->receive.start += static_cast<std::uint32_t>(total);
    if (client->receive.start == client->receive.end) {
        client->receive.start = 0;
        client->receive.end = 0;
    }
}

// Both positions are 0 while no unsent buffer has been allocated, so a true result also means that
// the buffer exists.
bool has_unsent(const TARN_STREAM_CLIENT* client)
{
    return client->unsent_end != client->unsent_start;
}

// Hands the socket what it takes at once of the client's unsent bytes. False when the socket
// failed.
bool server_flush_unsent(TARN_STREAM_CLIENT* client)
{
    while (has_unsent(client)) {
        std::size_t sent = 0;
        if (TARN_FAILED(TarnSocketSend(client->socket, client->unsent + client->unsent_start,
                                       client->unsent_end - client->unsent_start, &sent))) {
            return false;
        }
        // The socket is full for now. This is no failure: the rest stays, and the next poll waits
        // for writability.
        if (sent == 0) {
            return true;
        }
        client->unsent_start += static_cast<std::uint32_t>(sent);
    }
    client->unsent_start = 0;
    client->unsent_end = 0;
    // The stall clock stops only when everything has left. Partial progress does not restart it,
    // so a client that takes its bytes too slowly also runs into the limit.
    client->unsent_since_ns = 0;
    return true;
}

// Sends a whole record to the client without waiting: what the socket does not take stays in
// the client's unsent buffer behind what already waits there. 0x8041 (the client dropped) when
// the socket failed or the record finds no room.
TARN_RESULT server_send_record(TARN_STREAM_SERVER* server, std::uint32_t index,
                               const std::uint8_t* record, std::size_t length)
{
    TARN_STREAM_CLIENT* client = server->clients[index];
    std::size_t sent = 0;
    // Older bytes must go first. A new record is sent directly only when none of them remain;
    // otherwise it would land in the middle of an earlier record.
    bool failed = !server_flush_unsent(client);
    if (!failed && !has_unsent(client)) {
        failed = TARN_FAILED(TarnSocketSend(client->socket, record, length, &sent));
    }
    if (!failed && sent < length) {
        // Allocated when a client first falls behind and then kept until it is dropped, so clients
        // that keep up cost no buffer.
        if (client->unsent == nullptr) {
            client->unsent = static_cast<std::uint8_t*>(memory_alloc(TARN_STREAM_BUFFER_SIZE));
        }
        // Moving the waiting bytes to the front wins back the space of those already sent. With
        // start 3000 and end 8000, 5000 bytes remain and the room grows from 192 to 3192.
        if (client->unsent != nullptr && client->unsent_start != 0) {
            std::memmove(client->unsent, client->unsent + client->unsent_start,
                         client->unsent_end - client->unsent_start);
            client->unsent_end -= client->unsent_start;
            client->unsent_start = 0;
        }
        const std::size_t rest = length - sent;
        // Part of the record may already be on the wire. Leaving out the rest would make the peer
        // read later headers from the wrong place, so the connection has to end.
        if (client->unsent == nullptr || rest > TARN_STREAM_BUFFER_SIZE - client->unsent_end) {
            server_drop_client(server, index, "it does not take its replies");
            return TARN_E_ABORTED;
        }
        std::memcpy(client->unsent + client->unsent_end, record + sent, rest);
        client->unsent_end += static_cast<std::uint32_t>(rest);
        // The clock runs from the first byte that had to wait; records added behind it do not set
        // it anew.
        if (client->unsent_since_ns == 0) {
            client->unsent_since_ns = tarn::base::monotonic_ns();
        }
    }
    if (failed) {
        server_drop_client(server, index, "its socket failed on a send");
        return TARN_E_ABORTED;
    }
    return TARN_S_OK;
}

// Goes through the clients' buffers, from the one after the client served last, answering
// control records, until one holds a complete data record; that one is delivered. True when a
// record was delivered. Clients whose buffers hold garbage, or who said bye, are dropped; a
// client whose earlier reply has not left yet waits.
bool server_serve_buffered(TARN_STREAM_SERVER* server, void* buffer, std::size_t capacity,
                           std::size_t* length, std::uint32_t* header_word)
{
    std::uint32_t visited = 0;
    // next_client can equal the count after the last client was served; the remainder brings it
    // back to 0.
    std::uint32_t index = server->count == 0 ? 0 : server->next_client % server->count;
    // visited counts the clients passed over, while a drop lowers the count instead. Control
    // records change neither, so the same client is looked at again, and its finite buffer ends
    // that.
    while (visited < server->count) {
        TARN_STREAM_CLIENT* client = server->clients[index];
        const std::uint8_t* record = nullptr;
        std::uint64_t total = 0;
        // This holds back a client that sends requests without reading the replies: its records
        // stay buffered until its unsent bytes have left.
        if (has_unsent(client)) {
            ++visited;
            index = (index + 1) % server->count;
            continue;
        }
        const TARN_RESULT result = server_take_record(client, &record, &total);
        if (result == TARN_S_NO_MORE_ITEMS) {
            // An empty buffer stops the stall clock. An incomplete record starts it, or keeps the
            // earlier start, so that bytes trickling in do not extend the limit.
            client->partial_since_ns =
                client->receive.end == client->receive.start
                    ? 0
                    : (client->partial_since_ns != 0 ? client->partial_since_ns
                                                     : tarn::base::monotonic_ns());
            ++visited;
            index = server->count == 0 ? 0 : (index + 1) % server->count;
            continue;
        }
        if (TARN_FAILED(result)) {
            server_drop_client(server, index,
                               result == TARN_E_ABORTED ? "a record longer than the receive buffer"
                                                        : "a record with an invalid header");
            // The next client has moved into this index; the remainder wraps it when the last one
            // was dropped.
            if (server->count != 0) {
                index %= server->count;
            }
            continue;
        }
        client->active_ns = tarn::base::monotonic_ns();
        const std::uint8_t flags = record[0];
        if ((flags & TARN_STREAM_FLAG_DATA) != 0) {
            // A client may send data without a hello first; it gets its id here, since replies are
            // routed by id.
            if (client->client_id == 0) {
                client->client_id = server_next_client_id(server);
            }
            const std::size_t payload =
                static_cast<std::size_t>(total) - TARN_STREAM_DATA_HEADER_SIZE;
            const std::size_t copied = payload < capacity ? payload : capacity;
            if (copied != 0) {
                std::memcpy(buffer, record + TARN_STREAM_DATA_HEADER_SIZE, copied);
            }
            // The id is the connection's own, so the reply goes back over this connection
            // whatever the peer wrote there.
            *header_word = (tarn::base::load_u32(record) & ~0x0000FF00u) |
                           static_cast<std::uint32_t>(client->client_id) << 8;
            *length = copied;
            // The payload has been copied, so its space can be released. Records behind it stay
            // buffered for later calls.
            server_consume(client, total);
            client->partial_since_ns = 0;
            // Counts the records delivered but not yet replied to; while it is above 0, the idle
            // limit does not apply.
            ++client->awaited;
            // The next search starts behind this client, so one with many buffered records cannot
            // starve the others.
            server->next_client = index + 1;
            return true;
        }
        // Consumed before it is acted on, because acting may free the client; flags was copied out
        // above for the same reason.
        server_consume(client, total);
        // Leaving on purpose is no fault, so no reason is passed and the drop is neither counted
        // nor logged.
        if ((flags & TARN_STREAM_FLAG_BYE) != 0) {
            server_drop_client(server, index, nullptr);
            if (server->count != 0) {
                index %= server->count;
            }
            continue;
        }
        // A repeated hello is consumed without an answer, as is a control record with neither the
        // hello nor the bye bit.
        if ((flags & TARN_STREAM_FLAG_HELLO) != 0 && client->hello_answered == 0) {
            if (client->client_id == 0) {
                client->client_id = server_next_client_id(server);
            }
            std::uint8_t answer[TARN_STREAM_HELLO_ANSWER_SIZE] = {TARN_STREAM_HELLO_ANSWER,
                                                                  client->client_id, 0, 0};
            tarn::base::store_u32(answer + 4, TARN_S_OK);
            // On failure the client has already been dropped and freed, so it must not be touched
            // again; index now names its successor.
            if (TARN_FAILED(server_send_record(server, index, answer, sizeof(answer)))) {
                if (server->count != 0) {
                    index %= server->count;
                }
                continue;
            }
            client->hello_answered = 1;
        }
    }
    return false;
}

// One read, without waiting, of what the client's socket holds into its own buffer; a closed or
// failed connection drops the client.
void server_read_client(TARN_STREAM_SERVER* server, std::uint32_t index)
{
    TARN_STREAM_CLIENT* client = server->clients[index];
    TARN_STREAM_RECEIVE_STATE& state = client->receive;
    // Compacting first gives the recv all the free space in one piece.
    if (state.start != 0) {
        const std::size_t available = state.end - state.start;
        std::memmove(state.buffer, state.buffer + state.start, available);
        state.start = 0;
        state.end = static_cast<std::uint32_t>(available);
    }
    // Without this return the recv would ask for 0 bytes, and its result of 0 would be taken for a
    // closed connection.
    if (state.end == TARN_STREAM_BUFFER_SIZE) {
        return; // full of complete records still to be served
    }
    std::size_t received = 0;
    const TARN_RESULT result = TarnSocketReceive(client->socket, state.buffer + state.end,
                                                 TARN_STREAM_BUFFER_SIZE - state.end, &received);
    if (TARN_FAILED(result)) {
        server_drop_client(server, index, nullptr);
        return;
    }
    if (received != 0) {
        // One byte is enough to move a client from the silence limit to the idle limit.
        client->spoken = 1;
        client->active_ns = tarn::base::monotonic_ns();
    }
    state.end += static_cast<std::uint32_t>(received);
}

// A connection the table cannot take hears why before it is closed: the hello answer with the
// refusal as its result, which a client's connect reports as its error. What it sent already is
// read first, so that the close is an orderly one and the answer reaches it.
void server_refuse(TARN_SOCKET* socket)
{
    std::uint8_t answer[TARN_STREAM_HELLO_ANSWER_SIZE] = {TARN_STREAM_HELLO_ANSWER, 0, 0, 0};
    tarn::base::store_u32(answer + 4, TARN_STREAM_SERVER_REFUSED);
    std::size_t sent = 0;
    TarnSocketSend(socket, answer, sizeof(answer), &sent);
    std::uint8_t discard[256];
    // At most 16 reads of 256 bytes, 4096 in all, so a peer that keeps sending cannot hold up the
    // server here.
    for (int reads = 0; reads < 16; ++reads) {
        std::size_t received = 0;
        if (TARN_FAILED(TarnSocketReceive(socket, discard, sizeof(discard), &received)) ||
            received == 0) {
            break;
        }
    }
    TarnSocketClose(socket);
}

// A client is judged by the first rule that fits: an incomplete record, an untaken reply, silence
// since it connected, and last idleness. The first three share the stall limit. A stamp of 0 means
// that its clock is not running and must be tested before the subtraction.
void server_drop_stalled(TARN_STREAM_SERVER* server)
{
    const std::uint64_t now = tarn::base::monotonic_ns();
    for (std::uint32_t i = 0; i < server->count;) {
        const TARN_STREAM_CLIENT* client = server->clients[i];
        const char* why = nullptr;
        if (client->partial_since_ns != 0 &&
            now - client->partial_since_ns >= server->stall_limit_ns) {
            why = "it left an incomplete record for longer than the stall limit";
        } else if (client->unsent_since_ns != 0 &&
                   now - client->unsent_since_ns >= server->stall_limit_ns) {
            why = "it did not take its reply within the stall limit";
        } else if (client->spoken == 0 && now - client->active_ns >= server->stall_limit_ns) {
            // The idle limit needs a client with nothing open in either direction: no reply owed,
            // none waiting to leave and no received bytes left. A slow answer by the owner
            // therefore does not cost the client its connection.
            why = "it said nothing within the stall limit";
        } else if (client->spoken != 0 && client->awaited == 0 && !has_unsent(client) &&
                   client->receive.end == client->receive.start &&
                   now - client->active_ns >= server->idle_limit_ns) {
            why = "it stayed idle for longer than the idle limit";
        }
        if (why != nullptr) {
            server_drop_client(server, i, why);
            // i stays where it is, since the next client has moved into this slot.
            continue;
        }
        ++i;
    }
}

} // namespace

// Null parameters, or a limit of 0 in them, select the default limits; a limit of 0 can therefore
// not be used to mean "at once". *server is written only on success.
TARN_RESULT stream_server_create(const TARN_STREAM_SERVER_PARAMETERS* parameters,
                                 const char* endpoint, TARN_STREAM_SERVER** server)
{
    if (endpoint == nullptr || server == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    auto* record = static_cast<TARN_STREAM_SERVER*>(memory_alloc(sizeof(TARN_STREAM_SERVER)));
    if (record == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    std::memset(record, 0, sizeof(*record));
    // The counter is raised before use, so the first client to get an id receives 2.
    record->client_id_counter = 1;
    record->stall_limit_ns = parameters != nullptr && parameters->stall_limit_ns != 0
                                 ? parameters->stall_limit_ns
                                 : TARN_STREAM_SERVER_STALL_LIMIT_NS;
    record->idle_limit_ns = parameters != nullptr && parameters->idle_limit_ns != 0
                                ? parameters->idle_limit_ns
                                : TARN_STREAM_SERVER_IDLE_LIMIT_NS;
    const TARN_RESULT result = TarnSocketListen(endpoint, &record->listening);
    if (TARN_FAILED(result)) {
        memory_free(record);
        return result;
    }
    *server = record;
    return TARN_S_OK;
}

void stream_server_destroy(TARN_STREAM_SERVER* server)
{
    if (server == nullptr) {
        return;
    }
    // Taking the last client each time avoids moving the table. Replies still waiting in unsent
    // buffers are discarded.
    while (server->count != 0) {
        server_drop_client(server, server->count - 1, nullptr);
    }
    TarnSocketClose(server->listening);
    memory_free(server);
}

// Makes at most one wait. It may return 2 before the time limit has passed, for instance when a
// new connection or part of a record woke it, so callers poll in a loop.
TARN_RESULT stream_server_poll(TARN_STREAM_SERVER* server, void* buffer, std::size_t capacity,
                               std::size_t* length, std::uint32_t* header_word,
                               std::uint64_t time_limit_ns)
{
    if (server == nullptr || length == nullptr || header_word == nullptr ||
        (buffer == nullptr && capacity != 0)) {
        return TARN_E_INVALID_POINTER;
    }
    // Buffered records come before the wait: their bytes have left the socket, so it would not
    // report readable for them and the wait could last its full time.
    if (server_serve_buffered(server, buffer, capacity, length, header_word)) {
        return TARN_S_OK;
    }
    std::uint32_t used = 0;
    // Entry 0 is the listening socket and the clients follow from 1; the loops below rely on this
    // order.
    server->wait_sockets[used] = server->listening;
    server->wait_flags[used++] = TARN_SOCKET_WAIT_READABLE | TARN_SOCKET_WAIT_ERROR;
    for (std::uint32_t i = 0; i < server->count; ++i) {
        const TARN_STREAM_CLIENT* client = server->clients[i];
        server->wait_sockets[used] = client->socket;
        // Writability is asked for only while bytes wait. An idle socket is nearly always
        // writable, so asking each time would end the wait at once and make the poll spin.
        server->wait_flags[used++] =
            static_cast<std::uint8_t>(TARN_SOCKET_WAIT_READABLE | TARN_SOCKET_WAIT_ERROR |
                                      (has_unsent(client) ? TARN_SOCKET_WAIT_WRITABLE : 0));
    }
    // A time-out or a failed wait skips the sockets but still reaches the code below, so the
    // limits are enforced on a quiet server too.
    if (TARN_SUCCEEDED(
            TarnSocketSelect(server->wait_sockets, used, server->wait_flags, time_limit_ns))) {
        // Clients first, by the socket each wait entry names: accepting and dropping move the
        // table.
        for (std::uint32_t k = 1; k < used; ++k) {
            std::uint32_t index = 0;
            while (index < server->count &&
                   server->clients[index]->socket != server->wait_sockets[k]) {
                ++index;
            }
            if (index == server->count) {
                continue;
            }
            if ((server->wait_flags[k] & TARN_SOCKET_ERROR) != 0) {
                server_drop_client(server, index, nullptr);
                continue;
            }
            // The flush comes before the read, so a client whose replies have now left can be
            // served again at the end of this same poll.
            if ((server->wait_flags[k] & TARN_SOCKET_WRITABLE) != 0 &&
                !server_flush_unsent(server->clients[index])) {
                server_drop_client(server, index, "its socket failed on a send");
                continue;
            }
            if ((server->wait_flags[k] & TARN_SOCKET_READABLE) != 0) {
                server_read_client(server, index);
            }
        }
        // Bytes read from clients above stay in their buffers and are served by the next poll.
        if ((server->wait_flags[0] & TARN_SOCKET_ERROR) != 0) {
            return TARN_E_SUBSYSTEM_TRANSFER;
        }
        if ((server->wait_flags[0] & TARN_SOCKET_READABLE) != 0) {
            TARN_SOCKET* socket = nullptr;
            // One readiness report can stand for several pending connections, so all are taken
            // until accepting gives anything but success.
            while (TarnSocketAccept(server->listening, &socket) == TARN_S_OK) {
                // The count is tested before the add, which writes the slot without a check of its
                // own. Either failure leaves the socket here, and server_refuse closes it.
                if (server->count == TARN_STREAM_SERVER_CLIENTS ||
                    TARN_FAILED(server_add_client(server, socket))) {
                    ++server->refused;
                    tarn_log(TARN_LOG_DEBUG,
                             "Stream server: refused a connection: all %u clients are taken",
                             TARN_STREAM_SERVER_CLIENTS);
                    server_refuse(socket);
                }
            }
        }
    }
    const bool delivered = server_serve_buffered(server, buffer, capacity, length, header_word);
    // Runs after the serving, which brings the partial-record stamps up to date. The delivered
    // payload is already in the caller's buffer, so a drop cannot disturb it.
    server_drop_stalled(server);
    return delivered ? TARN_S_OK : TARN_S_NO_MORE_ITEMS;
}

TARN_RESULT stream_server_send_to_client(TARN_STREAM_SERVER* server, const void* payload,
                                         std::size_t length, std::uint32_t header_word)
{
    if (server == nullptr || (payload == nullptr && length != 0)) {
        return TARN_E_INVALID_POINTER;
    }
    // The limit is 8192 - 8 = 8184 bytes, so that the whole record fits both the send buffer here
    // and the receive buffer of the client.
    if (length > TARN_STREAM_SEND_PAYLOAD_SIZE) {
        tarn_log(TARN_LOG_ERROR,
                 "Stream server: a reply of %zu bytes was not sent: a record carries at most %zu "
                 "payload bytes",
                 length, TARN_STREAM_SEND_PAYLOAD_SIZE);
        return TARN_E_BUFFER_LIMIT;
    }
    const std::uint8_t id = static_cast<std::uint8_t>(header_word >> 8);
    std::uint32_t index = 0;
    // Id 0 is ruled out explicitly: clients that have no id yet hold 0, and a reply must not reach
    // one of them by accident. An id whose client has gone ends as 0x8002.
    while (index < server->count && (id == 0 || server->clients[index]->client_id != id)) {
        ++index;
    }
    if (index == server->count) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_STREAM_CLIENT* client = server->clients[index];
    // One buffer serves all clients. It is free again after the call, because server_send_record
    // copies what the socket did not take.
    std::uint8_t* record = server->send_buffer;
    tarn::base::store_u32(record, header_word);
    tarn::base::store_u32(record + 4, static_cast<std::uint32_t>(length));
    if (length != 0) {
        std::memcpy(record + TARN_STREAM_DATA_HEADER_SIZE, payload, length);
    }
    // The client is updated before the send, which may drop and free it. The test for 0 keeps a
    // record sent without a request from wrapping the count.
    if (client->awaited != 0) {
        --client->awaited;
    }
    client->active_ns = tarn::base::monotonic_ns();
    return server_send_record(server, index, record, TARN_STREAM_DATA_HEADER_SIZE + length);
}

// Tells which port was chosen when the endpoint asked for port 0.
TARN_RESULT stream_server_port(const TARN_STREAM_SERVER* server, std::uint16_t* port)
{
    if (server == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return TarnSocketLocalPort(server->listening, port);
}
