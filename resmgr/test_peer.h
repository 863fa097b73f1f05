// Test helpers: a raw peer of the stream transport and a scripted one-connection server, written
// with plain sockets so that tests see exactly the bytes that travel.
#pragma once

#include "base/byteorder.h"
#include "base/deadline.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarn::resmgr::testing {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

inline void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t value)
{
    if (bytes.size() < offset + 4) {
        bytes.resize(offset + 4);
    }
    base::store_u32(bytes.data() + offset, value);
}

inline std::uint32_t get_u32(const Bytes& bytes, std::size_t offset)
{
    static_cast<void>(bytes.at(offset + 3)); // a short message throws rather than being overread
    return base::load_u32(bytes.data() + offset);
}

// A text field of a message, as far as its terminator (or all 256 bytes).
inline std::string get_text(const Bytes& message, std::size_t offset)
{
    std::string text;
    for (std::size_t i = offset; i < offset + 256 && message.at(i) != 0; ++i) {
        text.push_back(static_cast<char>(message[i]));
    }
    return text;
}

// A 520-byte message.
inline Bytes message(std::uint32_t code, std::uint32_t value, const std::string& text1 = "",
                     const std::string& text2 = "")
{
    Bytes bytes(520, 0);
    put_u32(bytes, 0, code);
    put_u32(bytes, 4, value);
    std::memcpy(bytes.data() + 8, text1.data(), std::min<std::size_t>(text1.size(), 256));
    std::memcpy(bytes.data() + 264, text2.data(), std::min<std::size_t>(text2.size(), 256));
    return bytes;
}

// A data record with the given header word around the payload.
inline Bytes data_record(std::uint32_t header_word, const Bytes& payload)
{
    Bytes bytes;
    put_u32(bytes, 0, header_word);
    put_u32(bytes, 4, static_cast<std::uint32_t>(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

inline std::uint32_t data_word(std::uint8_t client_id, std::uint16_t sequence)
{
    return 0x40u | static_cast<std::uint32_t>(client_id) << 8 |
           static_cast<std::uint32_t>(sequence) << 16;
}

struct Record {
    std::uint32_t header_word = 0;
    Bytes payload;
};

// Waits until the socket has something to read (or has been closed); false once the deadline
// has passed.
inline bool readable_before(int fd, const base::Deadline& deadline)
{
    for (;;) {
        const std::uint64_t left = deadline.remaining_ms();
        if (left == 0) {
            return false;
        }
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left)) > 0) {
            return true;
        }
    }
}

// Reads exactly n bytes within the limit; false on time-out or close.
inline bool read_exact(int fd, std::uint8_t* into, std::size_t n, milliseconds limit)
{
    const base::Deadline deadline(limit);
    std::size_t have = 0;
    while (have < n) {
        if (!readable_before(fd, deadline)) {
            return false;
        }
        const ssize_t got = recv(fd, into + have, n - have, 0);
        if (got <= 0) {
            return false;
        }
        have += static_cast<std::size_t>(got);
    }
    return true;
}

// Reads one record (data or 4-byte control; a hello answer comes back as its 4 header bytes with
// the result as payload).
inline std::optional<Record> read_record(int fd, milliseconds limit)
{
    std::uint8_t header[8];
    if (!read_exact(fd, header, 4, limit)) {
        return std::nullopt;
    }
    Record record;
    record.header_word = base::load_u32(header);
    std::size_t payload = 0;
    if ((header[0] & 0x40) != 0) {
        if (!read_exact(fd, header + 4, 4, limit)) {
            return std::nullopt;
        }
        payload = base::load_u32(header + 4);
    } else if (header[0] == 0x12) {
        payload = 4;
    }
    record.payload.resize(payload);
    if (payload != 0 && !read_exact(fd, record.payload.data(), payload, limit)) {
        return std::nullopt;
    }
    return record;
}

inline void send_all(int fd, const Bytes& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            return; // the peer went away; the test sees it on its next read
        }
        done += static_cast<std::size_t>(sent);
    }
}

// True when the peer closes the connection within the limit (records still arriving are read
// and discarded).
inline bool closed_within(int fd, milliseconds limit)
{
    const base::Deadline deadline(limit);
    std::uint8_t sink[4096];
    for (;;) {
        if (!readable_before(fd, deadline)) {
            return false;
        }
        const ssize_t got = recv(fd, sink, sizeof(sink), 0);
        if (got <= 0) {
            return true;
        }
    }
}

// A blocking client socket to 127.0.0.1:port; -1 when it cannot connect.
inline int connect_loopback(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A raw client of the server.
class Peer {
public:
    explicit Peer(std::uint16_t port) : fd_(connect_loopback(port)) {}
    ~Peer() { close_now(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int fd() const { return fd_; }
    bool connected() const { return fd_ >= 0; }
    void send_bytes(const Bytes& bytes) { send_all(fd_, bytes); }
    // Hello and its answer: the client id, or 0 when no proper answer came.
    std::uint8_t hello()
    {
        send_bytes(Bytes{0x11, 0, 0, 0});
        std::optional<Record> answer = read_record(fd_, milliseconds(5000));
        if (!answer || (answer->header_word & 0xFF) != 0x12 || get_u32(answer->payload, 0) != 0) {
            return 0;
        }
        client_id_ = static_cast<std::uint8_t>(answer->header_word >> 8);
        return client_id_;
    }
    // Sends a message as a new data record and returns its answer (a default record when none
    // came within 5 s).
    Record ask(const Bytes& payload)
    {
        const std::uint32_t word = data_word(client_id_, ++sequence_);
        send_bytes(data_record(word, payload));
        std::optional<Record> answer = read_record(fd_, milliseconds(5000));
        return answer.value_or(Record{});
    }
    std::uint32_t next_word() { return data_word(client_id_, ++sequence_); }
    std::optional<Record> receive(milliseconds limit = milliseconds(5000))
    {
        return read_record(fd_, limit);
    }
    bool closed_by_server(milliseconds limit = milliseconds(5000))
    {
        return closed_within(fd_, limit);
    }
    void close_now()
    {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
    std::uint8_t client_id_ = 0;
    std::uint16_t sequence_ = 0;
};

// Listens on a free loopback port, accepts one connection and runs the script on it in a thread.
class ScriptedServer {
public:
    using Script = std::function<void(int fd)>;
    explicit ScriptedServer(Script script)
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(listen_fd_, 4);
        socklen_t size = sizeof(address);
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, script = std::move(script)] {
            pollfd entry{listen_fd_, POLLIN, 0};
            if (poll(&entry, 1, 5000) <= 0) {
                return;
            }
            const int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            script(fd);
            close(fd);
        });
    }
    ~ScriptedServer()
    {
        thread_.join();
        close(listen_fd_);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    std::uint16_t port() const { return port_; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The hello answer with a result word.
inline Bytes hello_answer(std::uint8_t client_id, std::uint32_t result = 0)
{
    Bytes bytes{0x12, client_id, 0, 0};
    put_u32(bytes, 4, result);
    return bytes;
}

} // namespace tarn::resmgr::testing
