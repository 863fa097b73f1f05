/*
 * Moves EtherCAT frames between user memory and one Linux interface through an AF_PACKET socket. A
 * successful open() must come first, since sending, receiving and batches work on the descriptor
 * it stores. Frames leave one at a time, while waiting ones are taken singly or, through a batch,
 * many in one system call; neither way blocks, so the caller polls or waits on the descriptor
 * itself. Both receive paths drop the same frames: outgoing, too long for the buffer, or shorter
 * than an Ethernet header. Listing interfaces needs no open RawSocket.
 */
#include "pktdrv/raw_socket.h"

#include "base/ethercat_wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

namespace tarn::pktdrv {

namespace {

// The system's reason, and for a refusal what the program lacks: the usual first obstacle.
std::string reason(int error)
{
    std::string text = std::strerror(error);
    if (error == EPERM || error == EACCES) {
        text += " (an AF_PACKET socket needs the capability CAP_NET_RAW: run as root, or grant it "
                "with \"setcap cap_net_raw+ep <program>\")";
    }
    return text;
}

} // namespace

RawSocket::~RawSocket()
{
    close();
}

bool RawSocket::open(const std::string& interface_name, std::string& error)
{
    close();
    // IFNAMSIZ is 16 and counts the terminating null, so 15 characters is the longest name
    // accepted. link_up() relies on this limit when it copies the name.
    if (interface_name.empty() || interface_name.size() >= IFNAMSIZ) {
        error = "invalid interface name '" + interface_name + "'";
        return false;
    }
    const unsigned index = if_nametoindex(interface_name.c_str());
    if (index == 0) {
        error = "no interface '" + interface_name + "': " + std::strerror(errno);
        return false;
    }
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(base::ETHERTYPE_ETHERCAT));
    if (fd < 0) {
        error = "AF_PACKET socket: " + reason(errno);
        return false;
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(base::ETHERTYPE_ETHERCAT);
    address.sll_ifindex = static_cast<int>(index);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // The message is built before the descriptor is closed, because close may overwrite errno.
        error = "bind to '" + interface_name + "': " + reason(errno);
        ::close(fd);
        return false;
    }
    packet_mreq membership{};
    membership.mr_ifindex = static_cast<int>(index);
    membership.mr_type = PACKET_MR_PROMISC;
    if (::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
        error = "promiscuous mode on '" + interface_name + "': " + reason(errno);
        ::close(fd);
        return false;
    }
    // Older kernels lack the option; receive() checks the packet type as well.
    const int one = 1;
    (void)::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
    // The members are set only after every required step has succeeded, so a failed open() leaves
    // the object closed, even if it was open before.
    fd_ = fd;
    ifindex_ = static_cast<int>(index);
    name_ = interface_name;
    return true;
}

void RawSocket::close()
{
    if (fd_ >= 0) {
        ::close(fd_); // drops the promiscuous membership with it
        fd_ = -1;
    }
}

int RawSocket::send(const std::uint8_t* frame, std::size_t length)
{
    // A 20-byte frame goes out as those 20 bytes and 40 zeros; the buffer is cleared first so that
    // no stale stack bytes reach the wire. A frame of 60 bytes or more is sent straight from the
    // caller's memory.
    std::uint8_t padded[60];
    const std::uint8_t* bytes = frame;
    if (length < sizeof(padded)) {
        std::memset(padded, 0, sizeof(padded));
        std::memcpy(padded, frame, length);
        bytes = padded;
        length = sizeof(padded);
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(base::ETHERTYPE_ETHERCAT);
    address.sll_ifindex = ifindex_;
    address.sll_halen = ETH_ALEN;
    std::memcpy(address.sll_addr, bytes, ETH_ALEN);
    for (;;) {
        const ssize_t sent =
            ::sendto(fd_, bytes, length, 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        if (sent == static_cast<ssize_t>(length)) {
            return 0;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        // A short count sets no errno, so it is reported as EMSGSIZE.
        return sent < 0 ? errno : EMSGSIZE;
    }
}

long RawSocket::receive(std::uint8_t* out, std::size_t capacity)
{
    for (;;) {
        sockaddr_ll from{};
        socklen_t from_length = sizeof(from);
        // With MSG_TRUNC the call returns the frame's real length even when it did not fit: a
        // 1600-byte frame read into 1514 bytes gives 1600, which the check against capacity below
        // catches.
        const ssize_t got = ::recvfrom(fd_, out, capacity, MSG_DONTWAIT | MSG_TRUNC,
                                       reinterpret_cast<sockaddr*>(&from), &from_length);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return 0;
            }
            return -1;
        }
        // A skipped frame leads straight to the next waiting one. The 14 bytes are two addresses
        // of 6 and the EtherType of 2.
        if (from.sll_pkttype == PACKET_OUTGOING || static_cast<std::size_t>(got) > capacity ||
            got < 14) {
            continue; // own transmission, or a frame that cannot be EtherCAT
        }
        return static_cast<long>(got);
    }
}

// A count of 100 becomes 64 and a negative one 0. The batch keeps pointers into the caller's
// memory, which must hold count times capacity bytes and outlive it.
ReceiveBatch::ReceiveBatch(std::uint8_t* first, std::size_t capacity, int count)
    : count_(std::max(0, std::min(count, kMostAtOnce))), capacity_(capacity)
{
    std::memset(messages_, 0, sizeof(messages_));
    for (int i = 0; i < count_; ++i) {
        set_buffer(i, first + static_cast<std::size_t>(i) * capacity);
    }
}

void ReceiveBatch::set_buffer(int i, std::uint8_t* out)
{
    vectors_[i].iov_base = out;
    vectors_[i].iov_len = capacity_;
    // The header points into this object's own arrays, so a bytewise copy of the batch would still
    // refer to the original.
    messages_[i].msg_hdr.msg_iov = &vectors_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
    messages_[i].msg_hdr.msg_name = &from_[i];
    messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_ll);
}

int ReceiveBatch::receive(const RawSocket& socket, long* lengths)
{
    if (count_ == 0) {
        return 0;
    }
    int got = 0;
    do {
        got = ::recvmmsg(socket.fd(), messages_, static_cast<unsigned>(count_), MSG_DONTWAIT,
                         nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    for (int i = 0; i < got; ++i) {
        const std::size_t length = messages_[i].msg_len;
        // MSG_TRUNC is not requested here, so msg_len may be the cut length; the flag in msg_flags
        // is what reveals a frame that did not fit.
        const bool skipped = from_[i].sll_pkttype == PACKET_OUTGOING ||
                             (messages_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 ||
                             length > capacity_ || length < 14;
        // A skipped frame keeps its slot, so a result of 5 may include zero lengths; entries from
        // the result onwards are not written.
        lengths[i] = skipped ? 0 : static_cast<long>(length);
        // The kernel wrote the sender's address length and the flags: the next call starts
        // from what it was set up with.
        messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_ll);
        messages_[i].msg_hdr.msg_flags = 0;
        messages_[i].msg_len = 0;
    }
    return got;
}

bool RawSocket::link_up() const
{
    if (fd_ < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd_, SIOCGIFFLAGS, &request) != 0) {
        return false;
    }
    const auto flags = static_cast<unsigned>(request.ifr_flags);
    return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
}

std::vector<std::string> list_ethernet_interfaces()
{
    // Asks the kernel rather than /sys, which shows the namespace it was mounted in.
    std::vector<std::string> names;
    // The socket only carries the ioctl calls. An ordinary datagram socket needs no CAP_NET_RAW,
    // so listing works without that capability.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return names;
    }
    if (struct if_nameindex* list = if_nameindex()) {
        for (struct if_nameindex* entry = list; entry->if_index != 0 && entry->if_name != nullptr;
             ++entry) {
            ifreq request{};
            std::strncpy(request.ifr_name, entry->if_name, IFNAMSIZ - 1);
            // An interface that vanishes after the list was taken fails this query and is left
            // out.
            if (::ioctl(probe, SIOCGIFHWADDR, &request) == 0 &&
                request.ifr_hwaddr.sa_family == ARPHRD_ETHER) {
                names.emplace_back(entry->if_name);
            }
        }
        if_freenameindex(list);
    }
    ::close(probe);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace tarn::pktdrv
