// A stream-transport peer for tests, written against the record format itself with plain POSIX
// sockets, so that a server is checked by something that shares none of its code: records are
// laid out and read here byte by byte.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace wire {

// A loopback port nobody listens on right now, for a server a test starts on a port of its INI.
inline std::uint16_t free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

inline std::uint32_t get_u32(const std::uint8_t* bytes)
{
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// A data record: flags 0x40, client id, sequence number, payload length, payload.
inline std::vector<std::uint8_t> data_record(std::uint8_t client_id, std::uint16_t sequence,
                                             const std::vector<std::uint8_t>& payload)
{
    std::vector<std::uint8_t> out = {0x40, client_id, static_cast<std::uint8_t>(sequence),
                                     static_cast<std::uint8_t>(sequence >> 8)};
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A request message: service id, n, n + 1 offsets, the u32 values.
inline std::vector<std::uint8_t> request(std::uint32_t service,
                                         const std::vector<std::uint32_t>& values)
{
    std::vector<std::uint8_t> out;
    put_u32(out, service);
    const auto n = static_cast<std::uint32_t>(values.size());
    put_u32(out, n);
    const std::uint32_t first = 8 + 4 * (n + 1);
    for (std::uint32_t i = 0; i <= n; ++i) {
        put_u32(out, first + 4 * i);
    }
    for (std::uint32_t value : values) {
        put_u32(out, value);
    }
    return out;
}

struct Record {
    std::uint8_t flags = 0;
    std::uint8_t client_id = 0;
    std::uint16_t sequence = 0;
    std::vector<std::uint8_t> payload;
};

// The reply message's result and u32 values, as a client reads them (no check beyond the size).
struct Reply {
    std::uint32_t result = 0;
    std::vector<std::uint32_t> values;
};

inline std::optional<Reply> parse_reply(const std::vector<std::uint8_t>& payload)
{
    if (payload.size() < 12) {
        return std::nullopt;
    }
    Reply reply;
    reply.result = get_u32(payload.data());
    const std::uint32_t n = get_u32(payload.data() + 4);
    if (payload.size() < 8 + 4 * (std::size_t{n} + 1) + 4 * std::size_t{n}) {
        return std::nullopt;
    }
    const std::size_t first = 8 + 4 * (std::size_t{n} + 1);
    for (std::uint32_t i = 0; i < n; ++i) {
        reply.values.push_back(get_u32(payload.data() + first + 4 * i));
    }
    return reply;
}

class Client {
public:
    enum class Got { record, timeout, closed };

    explicit Client(std::uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    bool send_bytes(const std::vector<std::uint8_t>& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t sent = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(sent);
        }
        return true;
    }

    bool send_hello() { return send_bytes({0x11, 0, 0, 0}); }
    bool send_bye(std::uint8_t id) { return send_bytes({0x21, id, 0, 0}); }

    // Reads one record, waiting at most the limit for all of it.
    Got receive(Record* record, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (buffered_.size() >= 4) {
                const std::uint8_t flags = buffered_[0];
                std::size_t total = 4;
                if ((flags & 0x40) != 0) {
                    total = buffered_.size() >= 8 ? 8 + get_u32(buffered_.data() + 4) : 0;
                } else if (flags == 0x12) {
                    total = 8; // the hello answer carries its result word
                }
                if (total != 0 && buffered_.size() >= total) {
                    record->flags = flags;
                    record->client_id = buffered_[1];
                    record->sequence = static_cast<std::uint16_t>(buffered_[2] | buffered_[3] << 8);
                    const std::size_t skip = (flags & 0x40) != 0 ? 8 : 4;
                    record->payload.assign(buffered_.begin() + static_cast<long>(skip),
                                           buffered_.begin() + static_cast<long>(total));
                    buffered_.erase(buffered_.begin(),
                                    buffered_.begin() + static_cast<long>(total));
                    return Got::record;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) {
                return Got::timeout;
            }
            pollfd entry{fd_, POLLIN, 0};
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
            if (poll(&entry, 1, static_cast<int>(wait)) <= 0) {
                continue;
            }
            std::uint8_t chunk[4096];
            const ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
            if (got <= 0) {
                return Got::closed;
            }
            buffered_.insert(buffered_.end(), chunk, chunk + got);
        }
    }

    // Says hello and returns the id of the answer, or 0.
    std::uint8_t hello(std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        Record record;
        if (!send_hello() || receive(&record, limit) != Got::record || record.flags != 0x12) {
            return 0;
        }
        return record.client_id;
    }

    // True when the server closes the connection within the limit (what arrives before is
    // skipped).
    bool closed_within(std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        Record record;
        while (std::chrono::steady_clock::now() < end) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (receive(&record, left) == Got::closed) {
                return true;
            }
        }
        return false;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::vector<std::uint8_t> buffered_;
};

} // namespace wire
