// The EoE mailbox server of a simulated slave (see eoe_server.h).
#include "sim/segment/eoe_server.h"

#include "base/byteorder.h"
#include "base/eoe_wire.h"

#include <algorithm>
#include <cstring>

namespace tarn::sim {

namespace {

using namespace tarn::base;

// Answers EoE mailbox requests. Each packet enters through on_request, which either replies at
// once through respond or hands a fragment to the reassembly, whose state lives in member fields
// between calls. A frame put together in full goes to the small IPv4 endpoint, which builds its
// answer from a copy of the frame and sends it back cut into fragments. The addresses written by a
// Set IP request decide what that endpoint answers, so it stays silent until an IP address is set.
// IP, mask and gateway are held as host integers and turned to big-endian bytes on the wire.
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeArp = 0x0806;
constexpr std::size_t kEthernetHeader = 14;
constexpr std::uint8_t kIcmp = 1;
constexpr std::uint8_t kUdp = 17;

std::uint16_t load_be16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
void store_be16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
// Each byte is widened to 32 unsigned bits before shifting, as a plain byte would promote to int
// and a shift by 24 could reach its sign bit. The bytes 10, 0, 0, 5 give 0x0A000005.
std::uint32_t load_be32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The Internet checksum of a run of bytes.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0)
{
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        sum += load_be16(p + i);
    }
    // An odd last byte counts as the high half of a word padded with zero. The loop above stops
    // before it.
    if ((n & 1) != 0) {
        sum += std::uint32_t{p[n - 1]} << 8;
    }
    // Folding can carry again, hence a loop: 0x2FFFF becomes 0x10001, then 0x0002.
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

} // namespace

EoeServer::EoeServer(const SlaveDescription& slave) : tx_size_(slave.mailbox.tx_size) {}

void EoeServer::on_request(MailboxContext& context, const MailboxHeader&,
                           std::span<const std::uint8_t> data)
{
    // The station address comes with the context, so the default MAC is made on the first request;
    // until then mac() is all zero. Station 1001 (0x03E9) ends it in 03:E9. The flag keeps a MAC
    // set later by the master from being overwritten.
    if (!mac_set_) {
        const std::uint16_t station = context.station_address();
        mac_ = {0x02,
                0x00,
                0x00,
                0x00,
                static_cast<std::uint8_t>(station >> 8),
                static_cast<std::uint8_t>(station)};
        mac_set_ = true;
    }
    // Must come before the type is read from the header; fragment and set_ip also rely on it when
    // they subtract EOE_HEADER_SIZE.
    if (data.size() < EOE_HEADER_SIZE) {
        context.send_error(0x0006); // size too short
        return;
    }
    switch (eoe_frame_type(data.data())) {
    case EOE_TYPE_FRAGMENT:
        fragment(context, data);
        break;
    case EOE_TYPE_SET_IP_REQUEST:
        set_ip(context, data);
        break;
    case EOE_TYPE_GET_IP_REQUEST: {
        std::uint8_t body[EOE_SET_IP_BODY_SIZE] = {};
        store_u32(body, EOE_IP_HAS_MAC | EOE_IP_HAS_ADDRESS | EOE_IP_HAS_MASK | EOE_IP_HAS_GATEWAY);
        std::copy(mac_.begin(), mac_.end(), body + EOE_IP_MAC_OFFSET);
        // Mask and gateway are written directly behind the address, four bytes each, high byte
        // first. This must agree with the separate offsets set_ip reads from.
        const std::uint32_t words[] = {ip_, mask_, gateway_};
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t b = 0; b < 4; ++b) {
                body[EOE_IP_ADDRESS_OFFSET + 4 * i + b] =
                    static_cast<std::uint8_t>(words[i] >> (24 - 8 * b));
            }
        }
        respond(context, EOE_TYPE_GET_IP_RESPONSE, EOE_RESULT_SUCCESS, body);
        break;
    }
    case EOE_TYPE_SET_FILTER_REQUEST:
    case EOE_TYPE_GET_FILTER_REQUEST:
        // The response type is taken as the request type plus one, for both filter requests.
        respond(context, static_cast<std::uint8_t>(eoe_frame_type(data.data()) + 1),
                EOE_RESULT_NO_FILTER_SUPPORT);
        break;
    default:
        break; // a response type or one unknown: nothing to answer
    }
}

// Sends one unfragmented response. The size test counts six bytes on top of the EoE packet, so
// whatever is sent stays within tx_size_.
void EoeServer::respond(MailboxContext& context, std::uint8_t type, std::uint16_t result,
                        std::span<const std::uint8_t> body)
{
    std::vector<std::uint8_t> packet(EOE_HEADER_SIZE);
    eoe_set_type_port(packet.data(), type, 0);
    packet[1] = EOE_LAST_FRAGMENT;
    eoe_set_result(packet.data(), result);
    if (6 + EOE_HEADER_SIZE + body.size() > tx_size_) {
        // The body does not fit the send mailbox: the result alone says why nothing came.
        eoe_set_result(packet.data(), EOE_RESULT_UNSPECIFIED);
    } else {
        packet.insert(packet.end(), body.begin(), body.end());
    }
    context.send(MAILBOX_TYPE_EOE, packet);
}

// Stores only the fields whose flag is set; the others keep their earlier value. The length is
// checked before anything is stored, so a request that is too short changes nothing.
void EoeServer::set_ip(MailboxContext& context, std::span<const std::uint8_t> packet)
{
    const std::span<const std::uint8_t> body = packet.subspan(EOE_HEADER_SIZE);
    if (body.size() < EOE_IP_NAME_OFFSET) {
        respond(context, EOE_TYPE_SET_IP_RESPONSE, EOE_RESULT_UNSPECIFIED);
        return;
    }
    const std::uint32_t which = load_u32(body.data());
    if ((which & EOE_IP_HAS_MAC) != 0) {
        std::copy_n(body.begin() + EOE_IP_MAC_OFFSET, 6, mac_.begin());
    }
    if ((which & EOE_IP_HAS_ADDRESS) != 0) {
        ip_ = load_be32(body.data() + EOE_IP_ADDRESS_OFFSET);
    }
    if ((which & EOE_IP_HAS_MASK) != 0) {
        mask_ = load_be32(body.data() + EOE_IP_MASK_OFFSET);
    }
    if ((which & EOE_IP_HAS_GATEWAY) != 0) {
        gateway_ = load_be32(body.data() + EOE_IP_GATEWAY_OFFSET);
    }
    respond(context, EOE_TYPE_SET_IP_RESPONSE, EOE_RESULT_SUCCESS);
}

// Takes one fragment and appends its data to assembled_. The last one completes the frame, which
// is then counted, time-stamped if asked and given to frame().
void EoeServer::fragment(MailboxContext& context, std::span<const std::uint8_t> packet)
{
    const std::uint8_t* h = packet.data();
    const std::uint8_t number = eoe_fragment_number(h);
    const bool last = (eoe_flags(h) & EOE_LAST_FRAGMENT) != 0;
    std::size_t length = packet.size() - EOE_HEADER_SIZE;
    // A time stamp trails the data of the last fragment and is not part of the frame, so it is cut
    // off; the length stops at zero rather than wrapping.
    if (last && (eoe_flags(h) & EOE_TIME_APPENDED) != 0) {
        length = length >= EOE_TIMESTAMP_SIZE ? length - EOE_TIMESTAMP_SIZE : 0;
    }
    // Counts only a frame in progress: a stray later fragment with none begun changes no counter.
    const auto drop = [this] {
        if (assembling_) {
            ++dropped_;
        }
        assembling_ = false;
        assembled_.clear();
    };
    if (number == 0) {
        // A new fragment 0 in the middle of a frame gives up the old one and counts it as dropped.
        drop();
        assembling_ = true;
        frame_number_ = eoe_frame_number(h);
        // In fragment 0 the offset field carries the size of the whole frame in blocks; in later
        // fragments it is the position of their data.
        total_blocks_ = eoe_offset(h);
        port_ = eoe_port(h);
        next_fragment_ = 0;
    } else if (!assembling_ || number != next_fragment_ || eoe_frame_number(h) != frame_number_ ||
               eoe_offset(h) * EOE_BLOCK_SIZE != assembled_.size()) {
        // With 64 bytes held, the next offset must be 2. Had an earlier fragment brought 70 bytes,
        // no offset could match, so only the last fragment may end inside a block.
        drop();
        return;
    }
    // Tested before the data is appended, so assembled_ never grows past the announced blocks or
    // EOE_FRAME_MAX.
    if (assembled_.size() + length > std::size_t{total_blocks_} * EOE_BLOCK_SIZE ||
        assembled_.size() + length > EOE_FRAME_MAX) {
        drop();
        return;
    }
    assembled_.insert(assembled_.end(), h + EOE_HEADER_SIZE, h + EOE_HEADER_SIZE + length);
    ++next_fragment_;
    if (!last) {
        return;
    }
    // Catches a frame that ends early, such as 60 bytes where 3 blocks were announced. assembling_
    // is still set here, so the drop is counted.
    if (eoe_blocks(static_cast<std::uint32_t>(assembled_.size())) != total_blocks_) {
        drop();
        return;
    }
    assembling_ = false;
    ++frames_;
    // The time answer carries the frame number and port of the master's frame, and leaves before
    // any reply of the endpoint.
    if ((eoe_flags(h) & EOE_TIME_REQUEST) != 0) {
        std::vector<std::uint8_t> stamp(EOE_HEADER_SIZE + EOE_TIMESTAMP_SIZE);
        eoe_set_type_port(stamp.data(), EOE_TYPE_TIMESTAMP, port_);
        stamp[1] = EOE_LAST_FRAGMENT | EOE_TIME_APPENDED;
        eoe_set_fragment(stamp.data(), 0, 0, frame_number_);
        store_u32(stamp.data() + EOE_HEADER_SIZE, static_cast<std::uint32_t>(context.now_ns()));
        context.send(MAILBOX_TYPE_EOE, stamp);
    }
    const std::vector<std::uint8_t> whole = std::move(assembled_);
    // A moved-from vector has no specified content; clearing it makes it surely empty.
    assembled_.clear();
    frame(context, whole);
}

// The IPv4 endpoint: ARP for its address, ICMP echo and the UDP echo port.
void EoeServer::frame(MailboxContext& context, std::span<const std::uint8_t> f)
{
    if (f.size() < kEthernetHeader || ip_ == 0) {
        return;
    }
    const bool for_us = std::equal(mac_.begin(), mac_.end(), f.begin());
    const bool broadcast = std::all_of(f.begin(), f.begin() + 6, [](auto b) { return b == 0xFF; });
    const std::uint16_t ether_type = load_be16(f.data() + 12);
    // The reply starts as a full copy, so fields not rewritten below are echoed. Reading from f
    // and writing to the copy lets addresses be swapped without a temporary.
    std::vector<std::uint8_t> reply(f.begin(), f.end());
    std::copy(f.begin() + 6, f.begin() + 12, reply.begin());
    std::copy(mac_.begin(), mac_.end(), reply.begin() + 6);
    std::uint8_t* r = reply.data() + kEthernetHeader;
    const std::uint8_t* p = f.data() + kEthernetHeader;
    const std::size_t n = f.size() - kEthernetHeader;
    if (ether_type == kEtherTypeArp && (for_us || broadcast) && n >= 28 && load_be16(p + 6) == 1 &&
        load_be32(p + 24) == ip_) {
        store_be16(r + 6, 2);                       // reply
        std::copy(p + 8, p + 18, r + 18);           // target: the sender
        std::copy(mac_.begin(), mac_.end(), r + 8); // sender: us
        std::copy(p + 24, p + 28, r + 14);          // our address
        send_frame(context, reply);
        return;
    }
    if (ether_type != kEtherTypeIpv4 || !for_us || n < 20 || (p[0] >> 4) != 4) {
        return;
    }
    // The low four bits count 32-bit words: 0x45 gives 20 bytes. The test below ensures header <=
    // total <= n, which the payload arithmetic and both checksums need.
    const std::size_t header = std::size_t{p[0] & 0x0Fu} * 4;
    const std::size_t total = load_be16(p + 2);
    if (header < 20 || total < header || total > n || load_be32(p + 16) != ip_) {
        return;
    }
    // The answer goes back to the sender: addresses swapped, a fresh header checksum.
    std::copy(p + 12, p + 16, r + 16);
    std::copy(p + 16, p + 20, r + 12);
    r[8] = 64;
    const std::uint8_t protocol = p[9];
    std::uint8_t* payload = r + header;
    const std::size_t payload_length = total - header;
    if (protocol == kIcmp && payload_length >= 8 && payload[0] == 8) {
        payload[0] = 0; // echo reply
        // The checksum field lies inside the summed range, so it must be zero while the sum is
        // taken.
        store_be16(payload + 2, 0);
        store_be16(payload + 2, checksum(payload, payload_length));
    } else if (protocol == kUdp && payload_length >= 8 && load_be16(payload + 2) == kEchoPort) {
        // The ports are swapped within the reply itself, so they need a temporary copy.
        std::uint8_t ports[4];
        std::copy(payload, payload + 4, ports);
        std::copy(ports + 2, ports + 4, payload);
        std::copy(ports, ports + 2, payload + 2);
        store_be16(payload + 6, 0); // no checksum
    } else {
        return;
    }
    // Done last, once the addresses and the time to live are final. The sum covers the whole
    // header, options included.
    store_be16(r + 10, 0);
    store_be16(r + 10, checksum(r, header));
    // Cuts off Ethernet padding behind the datagram: a 60-byte frame with a total length of 32 is
    // answered with 46 bytes.
    reply.resize(kEthernetHeader + total);
    send_frame(context, reply);
}

// A frame of the slave, in fragments of whole blocks that fit its send mailbox.
void EoeServer::send_frame(MailboxContext& context, const std::vector<std::uint8_t>& f)
{
    // Guards the unsigned subtraction against wrapping. A room of 118 bytes gives max_data 96;
    // below one block nothing is sent.
    const std::size_t room = tx_size_ > 6 + EOE_HEADER_SIZE ? tx_size_ - 6 - EOE_HEADER_SIZE : 0;
    const std::size_t max_data = room / EOE_BLOCK_SIZE * EOE_BLOCK_SIZE;
    if (max_data == 0) {
        return;
    }
    const std::uint8_t number = send_number_;
    // The frame number has four bits, so 15 is followed by 0. All fragments of a frame share one
    // number.
    send_number_ = static_cast<std::uint8_t>((send_number_ + 1) & 0x0F);
    const auto total = static_cast<std::uint8_t>(eoe_blocks(static_cast<std::uint32_t>(f.size())));
    std::size_t at = 0;
    for (std::uint8_t fragment = 0;; ++fragment) {
        const std::size_t n = std::min(max_data, f.size() - at);
        const bool last = n < max_data;
        std::vector<std::uint8_t> packet(EOE_HEADER_SIZE);
        eoe_set_type_port(packet.data(), EOE_TYPE_FRAGMENT, port_);
        packet[1] = last ? EOE_LAST_FRAGMENT : 0;
        // Mirrors what fragment() expects: the total in fragment 0, then offsets in blocks. With
        // max_data 96, fragment 1 carries offset 3.
        eoe_set_fragment(packet.data(), fragment,
                         fragment == 0 ? total : static_cast<std::uint8_t>(at / EOE_BLOCK_SIZE),
                         number);
        packet.insert(packet.end(), f.begin() + static_cast<std::ptrdiff_t>(at),
                      f.begin() + static_cast<std::ptrdiff_t>(at + n));
        context.send(MAILBOX_TYPE_EOE, packet);
        at += n;
        if (last) {
            return;
        }
    }
}

} // namespace tarn::sim
