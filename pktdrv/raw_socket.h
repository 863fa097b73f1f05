// An AF_PACKET raw socket for EtherCAT frames (EtherType 0x88A4) on one Linux interface: bound to
// the interface, promiscuous, and blind to its own transmissions. Used by the driver's Linux back
// end and by tarn-sim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/if_packet.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace tarn::pktdrv {

class RawSocket {
public:
    RawSocket() = default;
    ~RawSocket();
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    // Opens the socket on the interface; on failure returns false with a message in error.
    bool open(const std::string& interface_name, std::string& error);
    void close();
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& interface_name() const { return name_; }

    // Sends one frame, padded with zeros to the Ethernet minimum of 60 bytes. Returns 0 or errno.
    int send(const std::uint8_t* frame, std::size_t length);
    // Takes one waiting frame without blocking: its length, 0 when none is waiting (or the one that
    // came was the socket's own or too long, and was skipped), -1 on a socket error.
    long receive(std::uint8_t* out, std::size_t capacity);
    // Interface flags IFF_UP and IFF_RUNNING (carrier) both set.
    bool link_up() const;

private:
    int fd_ = -1;
    int ifindex_ = 0;
    std::string name_;
};

// Takes several waiting frames of a raw socket in one system call. Its message headers are set up
// once for buffers that stay the same, so that a call resets only what the last one changed (a
// poll that finds nothing sets up nothing).
class ReceiveBatch {
public:
    static constexpr int kMostAtOnce = 64;
    // Frame i goes into the i-th of `count` buffers of `capacity` bytes that follow one another
    // from `first`; count is cut to kMostAtOnce.
    ReceiveBatch(std::uint8_t* first, std::size_t capacity, int count);
    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;

    // Takes up to `count` waiting frames without blocking, frame i into the i-th buffer, its
    // length into lengths[i]: 0 for a frame that was skipped (the socket's own, too long, or too
    // short to be EtherCAT). Returns the entries filled, 0 when nothing was waiting, -1 on a
    // socket error.
    int receive(const RawSocket& socket, long* lengths);

private:
    void set_buffer(int i, std::uint8_t* out);

    int count_ = 0;
    std::size_t capacity_ = 0;
    mmsghdr messages_[kMostAtOnce];
    iovec vectors_[kMostAtOnce];
    sockaddr_ll from_[kMostAtOnce];
};

// Names of the system's Ethernet interfaces (ARPHRD_ETHER), sorted; loopback is not one.
std::vector<std::string> list_ethernet_interfaces();

} // namespace tarn::pktdrv
