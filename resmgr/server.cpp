// The stand-in resource manager's server loop and protocol handling.
#include "resmgr/server.h"

#include "base/byteorder.h"
#include "core/resmgr/resmgr_protocol.h"
#include "core/stream/stream.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tarn::resmgr {

namespace {

using Clock = std::chrono::steady_clock;

// Answers queued for a connection beyond this stop the reading of its requests until it has read
// them (a client that only sends cannot make the server buffer without end).
constexpr std::size_t kOutputHighWater = 64 * 1024;

// Length of the record that starts with these bytes (header included): 0 while a data record's
// length is not yet buffered; false for flags that mark no record.
bool record_length(const std::uint8_t* bytes, std::size_t available, std::uint64_t* total)
{
    *total = 0;
    // The data flag is tested first, so a first byte carrying both data and direction flags is
    // measured as a data record. The caller must supply at least one byte.
    if ((bytes[0] & TARN_STREAM_FLAG_DATA) != 0) {
        // The length is added in 64 bits, so a length field near 0xFFFFFFFF cannot wrap round to a
        // small total that would pass the size check in parse.
        if (available >= TARN_STREAM_DATA_HEADER_SIZE) {
            *total = TARN_STREAM_DATA_HEADER_SIZE + std::uint64_t{base::load_u32(bytes + 4)};
        }
        return true;
    }
    if ((bytes[0] & (TARN_STREAM_FLAG_TO_SERVER | TARN_STREAM_FLAG_TO_CLIENT)) != 0) {
        *total = TARN_STREAM_CONTROL_SIZE;
        return true;
    }
    return false;
}

// A text field: true and the text when it is terminated within its 256 bytes.
bool read_text(const std::uint8_t* field, std::string* text)
{
    const void* end = std::memchr(field, 0, TARN_RESMGR_TEXT_SIZE);
    // Without a terminator the output text is left untouched, and serve turns the false into an
    // invalid arguments answer.
    if (end == nullptr) {
        return false;
    }
    // The terminator itself is not copied, so the text is at least one byte shorter than the
    // field. GET_ITEM relies on that when it copies texts back into an answer.
    text->assign(reinterpret_cast<const char*>(field),
                 static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - field));
    return true;
}

// The text as far as it goes, for the recording of a request whose text may be unterminated.
std::string text_as_received(const std::uint8_t* field)
{
    const void* end = std::memchr(field, 0, TARN_RESMGR_TEXT_SIZE);
    // An unterminated field yields all of its bytes, so the recording shows what arrived even when
    // serve refused the request.
    const std::size_t length =
        end == nullptr ? TARN_RESMGR_TEXT_SIZE
                       : static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - field);
    return std::string(reinterpret_cast<const char*>(field), length);
}

// State of one client socket, kept in Impl::connections from accept_all until drop. The bytes of
// records not yet served wait in the buffer, the answers not yet sent in a string.
struct Connection {
    int fd = -1;
    // Channels name their owner by this number and not by the descriptor, since the system hands a
    // closed descriptor out again for a later connection.
    std::uint32_t number = 0;
    // 0 until the first hello has been answered; parse uses that to ignore later ones.
    std::uint8_t client_id = 0;
    std::array<std::uint8_t, TARN_STREAM_BUFFER_SIZE> in{};
    // Bytes in use at the front of the buffer. parse moves the unserved rest back to the front, so
    // a record always starts at index 0 between calls.
    std::size_t in_length = 0;
    Clock::time_point in_since{}; // when the buffered, incomplete record began to arrive
    std::string out;
    Clock::time_point out_since{}; // when queued answers last made progress
    Clock::time_point accepted{};
    bool announced = false; // a hello or a request has arrived
    // Marks the connection for removal. The handlers only set it, because their callers still hold
    // references to the connection; run drops the marked ones at the end of its round.
    bool closing = false;
};

// One open channel and what it has published and claimed. It lives until its owner closes it or
// the owner's connection is dropped.
struct Channel {
    std::uint32_t owner = 0; // connection number
    std::uint32_t number = 0;
    std::map<std::string, std::string> items;
    // The same claims stand in Impl::claims with this channel's id. Both must change together, or
    // a name would stay taken after its channel is gone.
    std::set<std::string> claims;
};

void split_listen(const std::string& listen, std::string* host, std::string* port)
{
    const std::size_t colon = listen.find(':');
    if (colon == std::string::npos || colon + 1 == listen.size()) {
        throw std::invalid_argument("listen address must be address:port: \"" + listen + "\"");
    }
    *host = colon == 0 ? "127.0.0.1" : listen.substr(0, colon);
    *port = listen.substr(colon + 1);
    // getaddrinfo takes any number for the service and keeps its low 16 bits (70000 would listen
    // on 4464), and signs or blanks in front, so the port is checked here.
    const bool digits = port->size() <= 5 && std::all_of(port->begin(), port->end(), [](char c) {
                            return c >= '0' && c <= '9';
                        });
    // At most five digits reach stoul, so it cannot overflow. "70000" passes the digit test and
    // fails the range, "+5200" already fails the digit test.
    if (!digits || std::stoul(*port) > 65535) {
        throw std::invalid_argument(
            "port must be a number from 1 to 65535 (0 takes a free port): \"" + listen + "\"");
    }
}

} // namespace

// All state behind Server. The options, address, descriptors and thread are set up by the
// constructor before other threads can see them. The handlers from accept_all down expect the
// caller to hold the mutex and do not lock it themselves.
struct Server::Impl {
    ServerOptions options;
    std::string host;
    std::uint16_t port = 0;
    int listen_fd = -1;
    int wake_fd = -1;
    std::thread thread;
    // Guarded by stop_mutex, not by the mutex below. stop takes stop_mutex first and the other one
    // second.
    bool stopped = false;
    std::mutex stop_mutex;

    // Everything below is touched by the serving thread under the mutex; readers from other
    // threads take it too.
    mutable std::mutex mutex;
    // Notified at the end of each full serving round and by stop; the wait_for_ methods sleep on
    // it.
    mutable std::condition_variable changed;
    std::map<int, Connection> connections; // by socket
    std::map<std::uint32_t, Channel> channels;
    // Makes a claim exclusive across all connections: a name has at most one entry here, whichever
    // channel asks.
    std::map<std::string, std::uint32_t> claims; // resource name → channel
    // Kept equal to the sum of the channels' item counts, so that the total limit is checked
    // without walking them: SET_ITEM adds one for a new name, close_channel subtracts the
    // channel's whole count.
    std::size_t item_count = 0;                  // of all channels
    std::uint32_t connection_counter = 0;
    std::uint32_t channel_counter = 0;
    std::uint8_t client_id_counter = 1;
    std::vector<RecordedRequest> recording;

    void open_listener();
    void run();
    void accept_all();
    void read_from(Connection& connection);
    void parse(Connection& connection);
    void flush(Connection& connection);
    void drop(Connection& connection);
    void handle_message(Connection& connection, std::uint32_t header_word,
                        const std::uint8_t* payload, std::size_t length);
    std::uint32_t serve(Connection& connection, const std::uint8_t* request, std::size_t length,
                        std::uint8_t* answer);
    std::uint32_t check_owned(const Connection& connection, std::uint32_t channel) const;
    std::uint32_t next_channel_id();
    void close_channel(std::uint32_t id);
};

// Resolves the address, binds and listens, then stores the address really bound in host and port.
// It throws when a step fails and leaves no listening descriptor open in that case.
void Server::Impl::open_listener()
{
    std::string port_text;
    split_listen(options.listen, &host, &port_text);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* address = nullptr;
    const int lookup = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &address);
    if (lookup != 0 || address == nullptr) {
        throw std::invalid_argument("cannot resolve \"" + options.listen +
                                    "\": " + gai_strerror(lookup));
    }
    // Non-blocking, because accept_all accepts until the call fails; a blocking socket would hold
    // the serving thread there, with the mutex taken.
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    const int on = 1;
    const bool ok =
        listen_fd >= 0 && setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
        bind(listen_fd, address->ai_addr, address->ai_addrlen) == 0 && listen(listen_fd, 255) == 0;
    // Saved at once, since freeaddrinfo and close may change errno before the exception is built.
    const int error = errno;
    freeaddrinfo(address);
    if (!ok) {
        if (listen_fd >= 0) {
            close(listen_fd);
            listen_fd = -1;
        }
        throw std::system_error(error, std::generic_category(), "listen on " + options.listen);
    }
    sockaddr_in bound{};
    socklen_t size = sizeof(bound);
    // With port 0 the system chooses the port, so the real one is read back here for port and
    // endpoint.
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&bound), &size);
    port = ntohs(bound.sin_port);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &bound.sin_addr, text, sizeof(text));
    host = text;
}

// The serving thread's loop. Each round builds the poll set under the mutex, waits without it,
// then takes it again to accept, send, read and serve, mark timed-out connections and drop the
// marked ones. It ends when stop writes to wake_fd or when poll fails.
void Server::Impl::run()
{
    std::vector<pollfd> entries;
    for (;;) {
        // Upper bound of the wait; the deadlines of the connections below can only shorten it.
        int timeout_ms = 1000;
        {
            std::lock_guard lock(mutex);
            entries.clear();
            // The order matters: entry 0 is the wake descriptor, entry 1 the listener, and
            // connections start at index 2, which the handling after poll depends on.
            entries.push_back(pollfd{wake_fd, POLLIN, 0});
            entries.push_back(pollfd{listen_fd, POLLIN, 0});
            const Clock::time_point now = Clock::now();
            for (auto& [fd, connection] : connections) {
                short events = 0;
                // Not asking for POLLIN leaves further requests in the socket, so the client is
                // slowed down by its own unread answers.
                if (connection.out.size() < kOutputHighWater) {
                    events = static_cast<short>(events | POLLIN);
                }
                if (!connection.out.empty()) {
                    events = static_cast<short>(events | POLLOUT);
                }
                entries.push_back(pollfd{fd, events, 0});
                // Wake up in time to drop a connection that stalls or never speaks.
                auto consider = [&](Clock::time_point since, std::chrono::milliseconds limit) {
                    // The cast cuts off fractions of a millisecond and the check below needs the
                    // limit to be exceeded, so one is added to avoid waking too early. With 250 ms
                    // left the wait is 251 ms; with 4000 ms left the clamp keeps it at 1000 or
                    // less.
                    const auto left =
                        std::chrono::duration_cast<std::chrono::milliseconds>(since + limit - now)
                            .count() +
                        1;
                    timeout_ms = static_cast<int>(
                        std::clamp<long long>(left, 0, static_cast<long long>(timeout_ms)));
                };
                // While answers block the reading, an incomplete record is not the client's delay
                // to answer for, so its time is not counted; the output deadline below applies
                // instead.
                if (connection.in_length != 0 && connection.out.size() < kOutputHighWater) {
                    consider(connection.in_since, options.stall_limit);
                }
                if (!connection.out.empty()) {
                    consider(connection.out_since, options.stall_limit);
                }
                if (!connection.announced) {
                    consider(connection.accepted, options.idle_limit);
                }
            }
        }
        const int ready = poll(entries.data(), entries.size(), timeout_ms);
        // An interrupted wait goes on with ready below 0: the descriptor handling is skipped, but
        // the deadlines are still checked.
        if (ready < 0 && errno != EINTR) {
            std::perror("tarn-resmgr: poll");
            return;
        }
        std::lock_guard lock(mutex);
        // The connections are left as they are; stop drops them once this thread has been joined.
        if (ready > 0 && (entries[0].revents & POLLIN) != 0) {
            return;
        }
        if (ready > 0 && (entries[1].revents & POLLIN) != 0) {
            accept_all();
        }
        for (std::size_t i = 2; ready > 0 && i < entries.size(); ++i) {
            // Nothing is erased during this loop, so a descriptor in the poll set still means the
            // same connection. Those just accepted are not in the set and wait for the next round.
            auto found = connections.find(entries[i].fd);
            if (found == connections.end() || entries[i].revents == 0) {
                continue;
            }
            Connection& connection = found->second;
            // Sending comes first, because it can bring the queue below the high water mark and
            // let flush serve the requests held back in the buffer.
            if ((entries[i].revents & POLLOUT) != 0) {
                flush(connection);
            }
            if (!connection.closing &&
                (entries[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
                read_from(connection);
            }
        }
        const Clock::time_point now = Clock::now();
        // The same conditions as those that set the wait above; a change to one must be made to
        // the other. Connections are only marked, as erasing here would break the iteration.
        for (auto& [fd, connection] : connections) {
            const bool reading = connection.out.size() < kOutputHighWater;
            if ((reading && connection.in_length != 0 &&
                 now - connection.in_since > options.stall_limit) ||
                (!connection.out.empty() && now - connection.out_since > options.stall_limit) ||
                (!connection.announced && now - connection.accepted > options.idle_limit)) {
                connection.closing = true;
            }
        }
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->second.closing) {
                Connection& connection = it->second;
                // Moved on before the drop, which erases the element the iterator stands on and so
                // invalidates it.
                ++it;
                drop(connection);
            } else {
                ++it;
            }
        }
        changed.notify_all();
    }
}

// Takes every pending connection until accept4 reports that none is left. Runs with the mutex
// held.
void Server::Impl::accept_all()
{
    for (;;) {
        const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return; // nothing pending, or out of descriptors: try again at the next readiness
        }
        // Over the limit a connection is accepted and closed at once. Left in the backlog, it
        // would keep the listener readable and make poll return without a pause.
        if (connections.size() >= options.max_connections) {
            close(fd);
            continue;
        }
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
        // drop erases the entry when it closes the descriptor, so this creates a fresh one with
        // default fields.
        Connection& connection = connections[fd];
        connection.fd = fd;
        connection.accepted = Clock::now();
        ++connection_counter;
        // After 4294967295 the counter wraps; 0 is skipped because it is the value of a channel or
        // connection with no number set.
        if (connection_counter == 0) {
            connection_counter = 1;
        }
        connection.number = connection_counter;
    }
}

// Does one receive into the free part of the buffer and hands the result to parse. Data beyond
// that stays in the socket, and poll reports it again next round, so one busy client cannot hold
// up the others.
void Server::Impl::read_from(Connection& connection)
{
    const std::size_t room = connection.in.size() - connection.in_length;
    if (room == 0) {
        return; // whole records wait for their answers to drain; they are read afterwards
    }
    ssize_t count = 0;
    do {
        count = recv(connection.fd, connection.in.data() + connection.in_length, room, 0);
    } while (count < 0 && errno == EINTR);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    // 0 means that the peer has closed its side, a negative count a socket error; both end the
    // connection, and its channels with it.
    if (count <= 0) {
        connection.closing = true;
        return;
    }
    // The time starts with the first byte only. Later bytes of the same record do not renew it, so
    // a client sending one byte at a time still runs into stall_limit.
    if (connection.in_length == 0) {
        connection.in_since = Clock::now();
    }
    connection.in_length += static_cast<std::size_t>(count);
    parse(connection);
}

// Serves the whole records in the buffer in order, moves the rest to the front and sends the
// queued answers. It stops early when the output reaches the high water mark; flush calls it again
// once that has drained.
void Server::Impl::parse(Connection& connection)
{
    std::size_t offset = 0;
    while (!connection.closing && connection.out.size() < kOutputHighWater) {
        const std::size_t available = connection.in_length - offset;
        if (available < TARN_STREAM_CONTROL_SIZE) {
            break;
        }
        const std::uint8_t* record = connection.in.data() + offset;
        std::uint64_t total = 0;
        if (!record_length(record, available, &total) || total > TARN_STREAM_BUFFER_SIZE) {
            // Not a record of the protocol, or one that could never be received whole.
            connection.closing = true;
            break;
        }
        // 0 says that the header of a data record is incomplete, otherwise the body is. The bytes
        // stay buffered until read_from brings more.
        if (total == 0 || available < total) {
            break;
        }
        const std::uint8_t flags = record[0];
        // A hello or a data record ends the idle limit for this connection; other control records
        // do not.
        if ((flags & (TARN_STREAM_FLAG_DATA | TARN_STREAM_FLAG_HELLO)) != 0) {
            connection.announced = true;
        }
        if ((flags & TARN_STREAM_FLAG_DATA) != 0) {
            handle_message(connection, base::load_u32(record),
                           record + TARN_STREAM_DATA_HEADER_SIZE,
                           static_cast<std::size_t>(total) - TARN_STREAM_DATA_HEADER_SIZE);
        } else if ((flags & TARN_STREAM_FLAG_HELLO) != 0) {
            // A second hello from a client that has its id is ignored.
            if (connection.client_id == 0) {
                // The counter starts at 1, so the first client gets 2. After 255 it wraps to 0,
                // which stands for no id yet, and goes on with 1.
                ++client_id_counter;
                if (client_id_counter == 0) {
                    client_id_counter = 1;
                }
                connection.client_id = client_id_counter;
                std::uint8_t answer[TARN_STREAM_HELLO_ANSWER_SIZE] = {TARN_STREAM_HELLO_ANSWER,
                                                                      connection.client_id, 0, 0};
                base::store_u32(answer + 4, TARN_S_OK);
                // Set only when the queue was empty. Restarting the time at each new answer would
                // hide that a client reads nothing while it keeps sending.
                if (connection.out.empty()) {
                    connection.out_since = Clock::now();
                }
                connection.out.append(reinterpret_cast<const char*>(answer), sizeof(answer));
            }
        } else if ((flags & TARN_STREAM_FLAG_BYE) != 0) {
            // Ends the loop, so records behind the bye are not served. Answers already queued get
            // one more attempt in the flush below.
            connection.closing = true;
        }
        offset += static_cast<std::size_t>(total);
    }
    // The ranges can overlap, hence memmove. The time starts afresh because what remains belongs
    // to another record than the one it was measured for.
    if (offset != 0) {
        std::memmove(connection.in.data(), connection.in.data() + offset,
                     connection.in_length - offset);
        connection.in_length -= offset;
        connection.in_since = Clock::now();
    }
    // Must come after the move above: flush may call parse again, which expects the buffer to
    // start with the next unserved record.
    flush(connection);
}

// Sends as much of the queue as the socket takes and keeps the rest for POLLOUT. parse and flush
// call each other, but flush goes back only when the queue was at the mark on entry and has fallen
// below it.
void Server::Impl::flush(Connection& connection)
{
    const bool was_blocked = connection.out.size() >= kOutputHighWater;
    while (!connection.out.empty()) {
        const ssize_t sent =
            send(connection.fd, connection.out.data(), connection.out.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A full socket buffer is no error; other failures mark the connection for removal.
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                connection.closing = true;
            }
            break;
        }
        connection.out.erase(0, static_cast<std::size_t>(sent));
        connection.out_since = Clock::now();
    }
    // Requests held back while the answers piled up are served now that they have drained.
    if (was_blocked && connection.out.size() < kOutputHighWater && !connection.closing) {
        parse(connection);
    }
}

// Closes the connection's channels, which frees their claims and items, then the socket, and
// erases the entry. The reference passed in is dangling afterwards.
void Server::Impl::drop(Connection& connection)
{
    // The ids are collected first, because close_channel erases from the map this loop walks.
    std::vector<std::uint32_t> owned;
    for (const auto& [id, channel] : channels) {
        if (channel.owner == connection.number) {
            owned.push_back(id);
        }
    }
    for (std::uint32_t id : owned) {
        close_channel(id);
    }
    close(connection.fd);
    connections.erase(connection.fd);
}

// Removes a channel with its claims and its share of item_count. An unknown id is ignored. It does
// not check the owner; serve does that beforehand.
void Server::Impl::close_channel(std::uint32_t id)
{
    auto found = channels.find(id);
    if (found == channels.end()) {
        return;
    }
    for (const std::string& name : found->second.claims) {
        claims.erase(name);
    }
    item_count -= found->second.items.size();
    channels.erase(found);
}

// Skips 0 and ids still in use, so after the counter wraps a long-lived channel keeps its id to
// itself.
std::uint32_t Server::Impl::next_channel_id()
{
    do {
        ++channel_counter;
    } while (channel_counter == 0 || channels.count(channel_counter) != 0);
    return channel_counter;
}

// Tells an id that does not exist (invalid arguments) from a channel of another connection (not
// permitted). Requests that change a channel go through it first, so their later channels[channel]
// finds an entry and creates none.
std::uint32_t Server::Impl::check_owned(const Connection& connection, std::uint32_t channel) const
{
    auto found = channels.find(channel);
    if (found == channels.end()) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return found->second.owner == connection.number ? TARN_S_OK : TARN_E_NOT_PERMITTED;
}

// Serves one message, queues exactly one answer record for it, whether it succeeded or failed, and
// adds it to the recording if that is on. Sending is left to the flush at the end of parse.
void Server::Impl::handle_message(Connection& connection, std::uint32_t header_word,
                                  const std::uint8_t* payload, std::size_t length)
{
    std::array<std::uint8_t, TARN_STREAM_DATA_HEADER_SIZE + TARN_RESMGR_MESSAGE_SIZE> record{};
    std::uint8_t* answer = record.data() + TARN_STREAM_DATA_HEADER_SIZE;
    const std::uint32_t result = serve(connection, payload, length, answer);
    if (TARN_FAILED(result)) {
        // Clears whatever serve may have written before it failed, so that the failure answer
        // holds just the code, the request's value and the result.
        std::memset(answer, 0, TARN_RESMGR_MESSAGE_SIZE);
        base::store_u32(answer + TARN_RESMGR_CODE_OFFSET, TARN_RESMGR_ANSWER_FAILED);
        // The value is echoed when the request is long enough to hold it, which takes 8 bytes;
        // shorter requests get 0.
        base::store_u32(answer + TARN_RESMGR_VALUE_OFFSET,
                        length >= 8 ? base::load_u32(payload + TARN_RESMGR_VALUE_OFFSET) : 0);
        base::store_u32(answer + TARN_RESMGR_WORD_OFFSET, result);
    }
    // The answer carries the request's header word, by which the client knows it.
    base::store_u32(record.data(), header_word);
    base::store_u32(record.data() + 4, static_cast<std::uint32_t>(TARN_RESMGR_MESSAGE_SIZE));
    if (connection.out.empty()) {
        connection.out_since = Clock::now();
    }
    connection.out.append(reinterpret_cast<const char*>(record.data()), record.size());

    if (options.record) {
        RecordedRequest entry;
        entry.connection = connection.number;
        entry.length = length;
        entry.code = length >= 4 ? base::load_u32(payload) : 0;
        // The fields of a message of the wrong length are not read, as they could lie beyond the
        // record; such an entry keeps its length, its code if there are 4 bytes, and the answer.
        if (length == TARN_RESMGR_MESSAGE_SIZE) {
            entry.value = base::load_u32(payload + TARN_RESMGR_VALUE_OFFSET);
            switch (entry.code) {
            case TARN_RESMGR_OPEN_CHANNEL:
                entry.number = base::load_u32(payload + TARN_RESMGR_WORD_OFFSET);
                break;
            case TARN_RESMGR_SET_ITEM:
                entry.text1 = text_as_received(payload + TARN_RESMGR_TEXT1_OFFSET);
                entry.text2 = text_as_received(payload + TARN_RESMGR_TEXT2_OFFSET);
                break;
            case TARN_RESMGR_CLAIM:
            case TARN_RESMGR_RELEASE:
            case TARN_RESMGR_GET_ITEM:
                entry.text1 = text_as_received(payload + TARN_RESMGR_TEXT1_OFFSET);
                break;
            default:
                break;
            }
        }
        entry.answer_code = base::load_u32(answer + TARN_RESMGR_CODE_OFFSET);
        entry.result = TARN_FAILED(result) ? result : 0;
        recording.push_back(std::move(entry));
    }
}

// Serves one message into answer (zeroed, 520 bytes); a failure result makes the caller answer 9.
std::uint32_t Server::Impl::serve(Connection& connection, const std::uint8_t* request,
                                  std::size_t length, std::uint8_t* answer)
{
    // Checked before anything is read, as the offsets used below are valid only in a full message.
    if (length != TARN_RESMGR_MESSAGE_SIZE) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const std::uint32_t code = base::load_u32(request + TARN_RESMGR_CODE_OFFSET);
    const std::uint32_t channel = base::load_u32(request + TARN_RESMGR_VALUE_OFFSET);
    std::string text1;
    std::string text2;
    auto done = [&](std::uint32_t value) {
        base::store_u32(answer + TARN_RESMGR_CODE_OFFSET, TARN_RESMGR_ANSWER_DONE);
        base::store_u32(answer + TARN_RESMGR_VALUE_OFFSET, value);
        return TARN_S_OK;
    };
    switch (code) {
    case TARN_RESMGR_OPEN_CHANNEL: {
        // Channels are counted per connection on each open, so no separate counter has to follow
        // closes and drops.
        const auto owned = std::count_if(channels.begin(), channels.end(), [&](const auto& entry) {
            return entry.second.owner == connection.number;
        });
        if (static_cast<std::size_t>(owned) >= options.max_channels_per_connection) {
            return TARN_E_BUFFER_LIMIT;
        }
        const std::uint32_t id = next_channel_id();
        Channel& created = channels[id];
        created.owner = connection.number;
        created.number = base::load_u32(request + TARN_RESMGR_WORD_OFFSET);
        return done(id);
    }
    case TARN_RESMGR_SET_ITEM: {
        if (std::uint32_t result = check_owned(connection, channel); TARN_FAILED(result)) {
            return result;
        }
        if (!read_text(request + TARN_RESMGR_TEXT1_OFFSET, &text1) ||
            !read_text(request + TARN_RESMGR_TEXT2_OFFSET, &text2) || text1.empty()) {
            return TARN_E_INVALID_ARGUMENTS;
        }
        Channel& target = channels[channel];
        // Replacing the text of an existing item needs no room, so it succeeds even when both
        // limits are reached.
        auto item = target.items.find(text1);
        if (item != target.items.end()) {
            item->second = text2;
            return done(channel);
        }
        if (target.items.size() >= options.max_items_per_channel ||
            item_count >= options.max_items) {
            return TARN_E_BUFFER_LIMIT;
        }
        target.items.emplace(text1, text2);
        ++item_count;
        return done(channel);
    }
    case TARN_RESMGR_CLAIM: {
        if (std::uint32_t result = check_owned(connection, channel); TARN_FAILED(result)) {
            return result;
        }
        if (!read_text(request + TARN_RESMGR_TEXT1_OFFSET, &text1) || text1.empty()) {
            return TARN_E_INVALID_ARGUMENTS;
        }
        // Claiming a name the same channel already holds succeeds and changes nothing. Another
        // channel gets busy, even if it belongs to the same connection.
        auto holder = claims.find(text1);
        if (holder != claims.end()) {
            return holder->second == channel ? done(channel) : TARN_E_BUSY;
        }
        Channel& target = channels[channel];
        if (target.claims.size() >= options.max_claims_per_channel ||
            claims.size() >= options.max_claims) {
            return TARN_E_BUFFER_LIMIT;
        }
        target.claims.insert(text1);
        claims[text1] = channel;
        return done(channel);
    }
    case TARN_RESMGR_RELEASE: {
        if (std::uint32_t result = check_owned(connection, channel); TARN_FAILED(result)) {
            return result;
        }
        if (!read_text(request + TARN_RESMGR_TEXT1_OFFSET, &text1) || text1.empty()) {
            return TARN_E_INVALID_ARGUMENTS;
        }
        auto holder = claims.find(text1);
        // A name nobody holds and a name held by another channel get the same answer.
        if (holder == claims.end() || holder->second != channel) {
            return TARN_E_BAD_OBJECT;
        }
        claims.erase(holder);
        channels[channel].claims.erase(text1);
        return done(channel);
    }
    case TARN_RESMGR_CLOSE_CHANNEL: {
        if (std::uint32_t result = check_owned(connection, channel); TARN_FAILED(result)) {
            return result;
        }
        close_channel(channel);
        return done(channel);
    }
    // Open to each connection without an ownership check. The ids come in ascending order, as the
    // map sorts them, and the list is cut at TARN_RESMGR_LIST_MAX; the count tells how many were
    // written.
    case TARN_RESMGR_LIST_CHANNELS: {
        base::store_u32(answer + TARN_RESMGR_CODE_OFFSET, TARN_RESMGR_ANSWER_LIST);
        std::uint32_t count = 0;
        for (const auto& entry : channels) {
            if (count == TARN_RESMGR_LIST_MAX) {
                break;
            }
            base::store_u32(answer + TARN_RESMGR_LIST_OFFSET + 4 * count, entry.first);
            ++count;
        }
        base::store_u32(answer + TARN_RESMGR_WORD_OFFSET, count);
        return TARN_S_OK;
    }
    // Reads from any channel, whoever owns it. An unknown channel or item is no failure: the
    // answer then has an empty second text, just like an item whose text is empty.
    case TARN_RESMGR_GET_ITEM: {
        if (!read_text(request + TARN_RESMGR_TEXT1_OFFSET, &text1)) {
            return TARN_E_INVALID_ARGUMENTS;
        }
        base::store_u32(answer + TARN_RESMGR_CODE_OFFSET, TARN_RESMGR_ANSWER_ITEM);
        base::store_u32(answer + TARN_RESMGR_VALUE_OFFSET, channel);
        // The text is shorter than its field and the answer was zeroed, so the copy is terminated
        // without writing a 0.
        std::memcpy(answer + TARN_RESMGR_TEXT1_OFFSET, text1.data(), text1.size());
        auto found = channels.find(channel);
        if (found != channels.end()) {
            auto item = found->second.items.find(text1);
            if (item != found->second.items.end()) {
                std::memcpy(answer + TARN_RESMGR_TEXT2_OFFSET, item->second.data(),
                            item->second.size());
            }
        }
        return TARN_S_OK;
    }
    default:
        return TARN_E_NOT_IMPLEMENTED;
    }
}

// One line of text per request: channel 3 setting "a" to "b" gives "set 3 a=b", and a failure with
// result 0x10 appends " -> 0x0010".
std::string RecordedRequest::describe() const
{
    std::string text;
    const std::string channel = std::to_string(value);
    // A message of the wrong length is sent to its own case by a substitute code, since its code
    // says nothing about fields it does not have.
    switch (length == TARN_RESMGR_MESSAGE_SIZE ? code : 0xFFFFFFFFu) {
    case TARN_RESMGR_OPEN_CHANNEL:
        text = "open " + std::to_string(number);
        break;
    case TARN_RESMGR_SET_ITEM:
        text = "set " + channel + " " + text1 + "=" + text2;
        break;
    case TARN_RESMGR_CLAIM:
        text = "claim " + channel + " " + text1;
        break;
    case TARN_RESMGR_RELEASE:
        text = "release " + channel + " " + text1;
        break;
    case TARN_RESMGR_CLOSE_CHANNEL:
        text = "close " + channel;
        break;
    case TARN_RESMGR_LIST_CHANNELS:
        text = "list";
        break;
    case TARN_RESMGR_GET_ITEM:
        text = "get " + channel + " " + text1;
        break;
    case 0xFFFFFFFFu:
        text = "record of " + std::to_string(length) + " bytes";
        break;
    default:
        text = "code " + std::to_string(code) + " " + channel;
        break;
    }
    if (answer_code == TARN_RESMGR_ANSWER_FAILED) {
        // Enough for the longest suffix: 6 characters, 8 hex digits and the terminator make 15.
        char suffix[16];
        std::snprintf(suffix, sizeof(suffix), " -> 0x%04X", static_cast<unsigned>(result));
        text += suffix;
    }
    return text;
}

// When it returns, the socket is listening and the thread has been started. If it throws, the
// destructor does not run, so each later step closes the descriptors opened before it.
Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>())
{
    impl_->options = std::move(options);
    // Must precede the thread, which uses listen_fd, and which port and endpoint do not lock
    // against.
    impl_->open_listener();
    impl_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->wake_fd < 0) {
        const int error = errno;
        close(impl_->listen_fd);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    try {
        impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
    } catch (...) {
        close(impl_->wake_fd);
        close(impl_->listen_fd);
        throw;
    }
}

Server::~Server()
{
    stop();
}

// Ends the serving thread, drops the connections and closes the descriptors. Further calls return
// at once; one made meanwhile waits on stop_mutex until the first has finished.
void Server::stop()
{
    std::lock_guard stop_lock(impl_->stop_mutex);
    if (impl_->stopped) {
        return;
    }
    impl_->stopped = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(impl_->wake_fd, &one, sizeof(one));
    // Joined before the mutex is taken: the thread needs that mutex to finish its round, so the
    // other order would deadlock.
    impl_->thread.join();
    std::lock_guard lock(impl_->mutex);
    while (!impl_->connections.empty()) {
        impl_->drop(impl_->connections.begin()->second);
    }
    close(impl_->listen_fd);
    close(impl_->wake_fd);
    // Lets a waiter see that no connections are left, as no serving round will notify it any more.
    impl_->changed.notify_all();
}

std::uint16_t Server::port() const
{
    // Read without the mutex: host and port are written before the thread starts and do not change
    // afterwards.
    return impl_->port;
}

std::string Server::endpoint() const
{
    return impl_->host + ":" + std::to_string(impl_->port);
}

std::vector<RecordedRequest> Server::recorded() const
{
    std::lock_guard lock(impl_->mutex);
    // Returns a copy made under the mutex, so the caller can go through it while the server
    // records on.
    return impl_->recording;
}

std::vector<std::string> Server::recorded_descriptions() const
{
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> texts;
    for (const RecordedRequest& entry : impl_->recording) {
        texts.push_back(entry.describe());
    }
    return texts;
}

void Server::clear_recording()
{
    std::lock_guard lock(impl_->mutex);
    impl_->recording.clear();
}

std::size_t Server::connection_count() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->connections.size();
}

std::size_t Server::channel_count() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->channels.size();
}

bool Server::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(impl_->mutex);
    // Waits for exactly this count, so it also serves to wait for 0. It returns false if the limit
    // passes first.
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->connections.size() == count; });
}

bool Server::wait_for_recorded(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(impl_->mutex);
    // At least this many entries are enough, since several requests can be recorded in one round
    // before the waiter wakes. With recording off the count stays at 0.
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->recording.size() >= count; });
}

} // namespace tarn::resmgr
