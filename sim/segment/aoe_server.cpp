/*
 * Answers AoE requests that arrive by mailbox and keeps the values written to it. on_request()
 * checks the lengths, passes a whole request straight on and gathers fragments in a chain until
 * the request they carry is complete. serve() runs the command against the stored values and hands
 * the outcome to answer(), which swaps the addresses, fills the header and splits the packet when
 * it exceeds the slave's send mailbox. There is one chain for the whole server, so a whole request
 * that arrives in between discards a partly gathered one.
 */
#include "sim/segment/aoe_server.h"

#include "base/byteorder.h"

#include <algorithm>
#include <cstring>

namespace tarn::sim {

namespace {

constexpr std::size_t kHeader = 32;
constexpr std::size_t kInner = 16;
constexpr std::size_t kMailboxHeader = 6;
constexpr std::uint16_t kRead = 2;
constexpr std::uint16_t kWrite = 3;
constexpr std::uint16_t kWriteControl = 5;
constexpr std::uint16_t kReadWrite = 9;
constexpr std::uint16_t kFragment = 0x0902;
constexpr std::uint16_t kRequestFlags = 0x0004;
constexpr std::uint16_t kResponseFlags = 0x0005;
constexpr std::uint32_t kServiceNotSupported = 0x701;

// Bytes of fixed fields that follow the 32-byte header before any data. Zero marks a command that
// serve() answers as not supported.
std::size_t command_size(std::uint16_t command)
{
    switch (command) {
    case kRead:
    case kWrite:
        return 12;
    case kWriteControl:
        return 8;
    case kReadWrite:
        return 16;
    default:
        return 0;
    }
}

void put32(std::vector<std::uint8_t>& b, std::uint32_t v)
{
    const std::size_t at = b.size();
    b.resize(at + 4);
    base::store_u32(b.data() + at, v);
}

} // namespace

AoeServer::AoeServer(const SlaveDescription&) {}

void AoeServer::on_request(MailboxContext& context, const MailboxHeader&,
                           std::span<const std::uint8_t> data)
{
    if (data.size() < kHeader) {
        ++dropped_;
        return;
    }
    const std::uint16_t command = base::load_u16(data.data() + 16);
    const std::uint32_t length = base::load_u32(data.data() + 20);
    // The subtraction cannot wrap, because the size check above guarantees a full header.
    if (length > data.size() - kHeader) {
        ++dropped_;
        return;
    }
    if (command != kFragment) {
        chain_.clear();
        // Cut to the declared length: serve() takes the amount of data from the size of the
        // request, so trailing bytes would otherwise be stored as part of the value.
        serve(context, std::vector<std::uint8_t>(data.begin(), data.begin() + kHeader + length));
        return;
    }
    const std::uint16_t number = base::load_u16(data.data() + 28);
    const std::uint16_t packet = base::load_u16(data.data() + 30);
    const std::uint8_t* body = data.data() + kHeader;
    if (number == 0) {
        // The first fragment must bring the whole inner header, since the carried length is read
        // from the chain below.
        if (length < kInner) {
            ++dropped_;
            return;
        }
        // The carried request: the chain's addresses, its inner header, then what follows.
        chain_.assign(data.begin(), data.begin() + 16);
        // Sixteen address bytes followed by the inner header give the chain the same layout as a
        // request that came whole, so serve() needs no second form.
        chain_.insert(chain_.end(), body, body + length);
        chain_packet_ = packet;
        chain_next_ = 1;
    } else if (!chain_.empty() && packet == chain_packet_ && number == chain_next_) {
        chain_.insert(chain_.end(), body, body + length);
        ++chain_next_;
    } else {
        // A fragment out of turn leaves the chain as it is; the expected one can still continue
        // it.
        ++dropped_;
        return;
    }
    // The carried length counts what follows the 32 header bytes. A write of 1000 bytes carries 12
    // + 1000 = 1012, so the chain is complete at 1044 bytes.
    const std::uint32_t carried = base::load_u32(chain_.data() + 20);
    if (chain_.size() >= kHeader + carried) {
        std::vector<std::uint8_t> request(chain_.begin(), chain_.begin() + kHeader + carried);
        chain_.clear();
        serve(context, request);
    }
}

void AoeServer::serve(MailboxContext& context, const std::vector<std::uint8_t>& request)
{
    ++requests_;
    const std::uint16_t command = base::load_u16(request.data() + 16);
    const std::uint32_t invoke = base::load_u32(request.data() + 28);
    const std::uint8_t* source = request.data() + 8;
    const std::size_t size = command_size(command);
    std::vector<std::uint8_t> body;
    if (size == 0 || request.size() < kHeader + size) {
        put32(body, kServiceNotSupported);
        // Answers to the reading commands have a length after the result, so a zero length keeps
        // their shape.
        if (command == kRead || command == kReadWrite) {
            put32(body, 0);
        }
        answer(context, request, 0, body, source, invoke);
        return;
    }
    const std::uint8_t* h = request.data() + kHeader;
    const std::uint8_t* data = h + size;
    const std::size_t data_length = request.size() - kHeader - size;
    // WriteControl has no group and offset in these places. Zeros keep its state words from being
    // mistaken for a test group.
    const std::uint32_t group = command == kWriteControl ? 0 : base::load_u32(h);
    const std::uint32_t offset = command == kWriteControl ? 0 : base::load_u32(h + 4);
    // Decided before the switch, so a write to this group stores nothing.
    if (group == AOE_GROUP_ERROR) {
        answer(context, request, offset, {}, source, invoke);
        return;
    }
    switch (command) {
    case kWriteControl:
        aoe_state_ = base::load_u16(h);
        device_state_ = base::load_u16(h + 2);
        put32(body, 0);
        break;
    case kWrite:
        values_[{group, offset}].assign(data, data + data_length);
        put32(body, 0);
        break;
    case kRead:
    case kReadWrite: {
        if (command == kReadWrite) {
            // The write comes before the lookup, so the answer returns the bytes just written.
            values_[{group, offset}].assign(data, data + data_length);
        }
        const std::uint32_t wanted = base::load_u32(h + 8);
        const auto found = values_.find({group, offset});
        if (found == values_.end()) {
            put32(body, AOE_RESULT_NOT_FOUND);
            put32(body, 0);
            break;
        }
        // A read that asks for more than is stored gets what there is, with the true length in
        // front.
        const std::size_t n = std::min<std::size_t>(wanted, found->second.size());
        put32(body, 0);
        put32(body, static_cast<std::uint32_t>(n));
        body.insert(body.end(), found->second.begin(),
                    found->second.begin() + static_cast<std::ptrdiff_t>(n));
        break;
    }
    default:
        break;
    }
    // The misleading answer goes out first and the right one still follows at the end.
    if (group == AOE_GROUP_FOREIGN_NETID) {
        std::uint8_t other[6];
        std::memcpy(other, source, sizeof(other));
        other[5] = static_cast<std::uint8_t>(other[5] + 1);
        answer(context, request, 0, body, other, invoke);
    } else if (group == AOE_GROUP_FOREIGN_INVOKE) {
        answer(context, request, 0x70A, {}, source, invoke + 1);
    }
    answer(context, request, 0, body, source, invoke);
}

void AoeServer::answer(MailboxContext& context, const std::vector<std::uint8_t>& request,
                       std::uint32_t error, const std::vector<std::uint8_t>& body,
                       const std::uint8_t* target_netid, std::uint32_t invoke_id)
{
    std::vector<std::uint8_t> a(kHeader, 0);
    std::memcpy(a.data(), target_netid, 6);
    std::memcpy(a.data() + 6, request.data() + 14, 2); // the request's source port
    std::memcpy(a.data() + 8, request.data(), 8);      // the request's target NetId and port
    std::memcpy(a.data() + 16, request.data() + 16, 2);
    base::store_u16(a.data() + 18, kResponseFlags);
    base::store_u32(a.data() + 20, static_cast<std::uint32_t>(body.size()));
    base::store_u32(a.data() + 24, error);
    base::store_u32(a.data() + 28, invoke_id);
    a.insert(a.end(), body.begin(), body.end());
    const std::size_t tx = context.slave().mailbox.tx_size;
    // What the mailbox leaves after its own header; zero when it is no larger than that.
    const std::size_t room = tx > kMailboxHeader ? tx - kMailboxHeader : 0;
    if (a.size() <= room) {
        context.send(MAILBOX_TYPE_AOE, a);
        return;
    }
    if (room <= kHeader + kInner) {
        return;
    }
    // A chain: fragment 0 carries the answer's bytes 16 to 31 and the start of its body.
    std::vector<std::uint8_t> rest(a.begin() + 16, a.end());
    std::size_t at = 0;
    std::uint16_t number = 0;
    while (at < rest.size()) {
        // With a 256-byte mailbox the room is 250 and each fragment carries up to 218 bytes. An
        // answer of 1040 bytes leaves 1024 to carry: four full fragments and one of 152.
        const std::size_t part = std::min(room - kHeader, rest.size() - at);
        std::vector<std::uint8_t> f(kHeader, 0);
        std::memcpy(f.data(), a.data(), 16);
        base::store_u16(f.data() + 16, kFragment);
        base::store_u16(f.data() + 18, kRequestFlags);
        base::store_u32(f.data() + 20, static_cast<std::uint32_t>(part));
        base::store_u16(f.data() + 28, number++);
        // The low half of the invoke id serves as the packet number that ties the fragments
        // together.
        base::store_u16(f.data() + 30, static_cast<std::uint16_t>(invoke_id));
        f.insert(f.end(), rest.begin() + static_cast<std::ptrdiff_t>(at),
                 rest.begin() + static_cast<std::ptrdiff_t>(at + part));
        context.send(MAILBOX_TYPE_AOE, f);
        at += part;
    }
}

} // namespace tarn::sim
