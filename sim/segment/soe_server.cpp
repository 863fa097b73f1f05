// The SoE server: reads and writes of the drives' IDNs, fragments both ways, procedure commands
// with their notification and slave-info packets.
//
// Every write is checked whole before it is taken: a refused write leaves the value as it was.
// Replies go out through the context, which queues them behind each other, so a fragmented
// answer is queued whole and reaches the master fragment by fragment as it reads the mailbox.
#include "sim/segment/soe_server.h"

#include "base/byteorder.h"
#include "base/soe_wire.h"
#include "sim/segment/esc.h"

#include <algorithm>

namespace tarn::sim {

namespace {

using namespace tarn::base;

constexpr std::uint16_t S_CYCLE_TIME = 1;
constexpr std::uint16_t S_IDN_LIST = 17;
constexpr std::uint16_t S_VELOCITY_COMMAND = 36;
constexpr std::uint16_t S_POSITION_COMMAND = 47;
constexpr std::uint16_t S_DIAGNOSTIC = 95;
constexpr std::uint16_t S_RESET_DIAGNOSTIC = 99;

// A procedure command's value and data state: set and enable; executed correctly.
constexpr std::uint16_t COMMAND_SET_AND_ENABLE = 3;

// Moves a length code to its place in the attribute word, where fixed_size and item_size pick it
// out again.
constexpr std::uint32_t length_code(std::uint32_t code)
{
    return code << SOE_ATTRIBUTE_LENGTH_SHIFT;
}
constexpr std::uint32_t kLength2 = length_code(SOE_ATTRIBUTE_LENGTH_2);
constexpr std::uint32_t kLength4 = length_code(SOE_ATTRIBUTE_LENGTH_4);
constexpr std::uint32_t kList1 = length_code(SOE_ATTRIBUTE_LIST_1);
constexpr std::uint32_t kList2 = length_code(SOE_ATTRIBUTE_LIST_1 + 1);

// The bytes of a fixed-length value, 0 for a list.
std::size_t fixed_size(std::uint32_t attribute)
{
    // List codes take the default branch; element and take treat the resulting 0 as the mark of a
    // list.
    switch ((attribute >> SOE_ATTRIBUTE_LENGTH_SHIFT) & SOE_ATTRIBUTE_LENGTH_MASK) {
    case SOE_ATTRIBUTE_LENGTH_2:
        return 2;
    case SOE_ATTRIBUTE_LENGTH_4:
        return 4;
    case SOE_ATTRIBUTE_LENGTH_8:
        return 8;
    default:
        return 0;
    }
}
// A list's item size.
std::size_t item_size(std::uint32_t attribute)
{
    // The low two bits of the length code are the exponent: 0 gives items of one byte, 1 of two, 2
    // of four and 3 of eight.
    return std::size_t{1} << (((attribute >> SOE_ATTRIBUTE_LENGTH_SHIFT) & 3));
}

// The width must match the length code of the IDN the bytes are meant for, because a fixed-length
// value is sent as stored, without a length of its own.
std::vector<std::uint8_t> le(std::uint64_t value, std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    store_le_bytes(bytes.data(), value, n);
    return bytes;
}

std::uint16_t clip16(std::size_t n)
{
    // Saturates instead of wrapping: 70000 becomes 65535, where a plain cast would give 4464.
    return static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF));
}

// A text or list element: current length, maximum length, the bytes.
void append_list(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> items,
                 std::size_t capacity)
{
    // The buffer may already hold earlier elements, so the header's place is kept as an offset; a
    // pointer taken before the resize could be left dangling. The diagnostic text yields the
    // lengths 17 and 64, then its 17 characters.
    const std::size_t at = out.size();
    out.resize(at + SOE_LIST_HEADER_SIZE);
    store_u16(out.data() + at, clip16(items.size()));
    store_u16(out.data() + at + 2, clip16(capacity));
    out.insert(out.end(), items.begin(), items.end());
}

std::span<const std::uint8_t> text_bytes(const std::string& text)
{
    // A view without the terminating zero; the string has to outlive it.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The refusal of an element other than the value: its "cannot be changed" code.
std::uint16_t read_only_code(std::uint8_t elements)
{
    // The whole element mask is compared, so a write that names several elements at once, none, or
    // the data state ends in the default branch.
    switch (elements) {
    case SOE_ELEMENT_NAME:
        return SOE_ERROR_NAME_READ_ONLY;
    case SOE_ELEMENT_ATTRIBUTE:
        return SOE_ERROR_ATTRIBUTE_READ_ONLY;
    case SOE_ELEMENT_UNIT:
        return SOE_ERROR_UNIT_READ_ONLY;
    case SOE_ELEMENT_MINIMUM:
        return SOE_ERROR_MINIMUM_READ_ONLY;
    case SOE_ELEMENT_MAXIMUM:
        return SOE_ERROR_MAXIMUM_READ_ONLY;
    case SOE_ELEMENT_DEFAULT:
        return SOE_ERROR_DEFAULT_READ_ONLY;
    default:
        return SOE_ERROR_NO_ELEMENT;
    }
}

} // namespace

// Room for the SoE header and the data of one reply packet. The fallback still leaves one data
// byte, because read divides by the room that remains after the header. With the 6-byte mailbox
// header and the 4-byte SoE header, a mailbox of 128 bytes gives 122, of which 118 are data.
SoeServer::SoeServer(const SlaveDescription& slave)
    : reply_room_(slave.mailbox.tx_size > MAILBOX_HEADER_SIZE + SOE_HEADER_SIZE
                      ? slave.mailbox.tx_size - MAILBOX_HEADER_SIZE
                      : SOE_HEADER_SIZE + 1)
{
    // The drives get lists of their own, so a write to one drive leaves the others' values alone.
    for (Drive& drive : drives_) {
        auto& idns = drive.idns;
        // The one entry with limits and a default: it starts at 1000 and accepts 125 to 65000.
        // Reading these elements of the other IDNs is answered with the matching "no minimum", "no
        // maximum" or "no default" code.
        idns.push_back({S_CYCLE_TIME, "Control unit cycle time", kLength2, "us", le(1000, 2),
                        le(125, 2), le(65000, 2), le(1000, 2), 0, true, 0});
        // Its value stays empty here, since it can be filled in only once the other entries exist.
        // It must remain the second entry, because it is picked up by index below.
        idns.push_back({S_IDN_LIST,
                        "IDN-list of all operation data",
                        kList2,
                        "",
                        {},
                        {},
                        {},
                        {},
                        0,
                        false,
                        0});
        idns.push_back({S_VELOCITY_COMMAND,
                        "Velocity command value",
                        kLength4,
                        "rpm",
                        le(0, 4),
                        {},
                        {},
                        {},
                        0,
                        true,
                        0});
        idns.push_back({S_POSITION_COMMAND,
                        "Position command value",
                        kLength4,
                        "incr",
                        le(0, 4),
                        {},
                        {},
                        {},
                        0,
                        true,
                        0});
        const std::string diagnostic = "A0000 Drive ready";
        idns.push_back({S_DIAGNOSTIC,
                        "Diagnostic message",
                        kList1,
                        "",
                        std::vector<std::uint8_t>(diagnostic.begin(), diagnostic.end()),
                        {},
                        {},
                        {},
                        64,
                        false,
                        0});
        // The command attribute makes take accept just 0 and 3 and copy the number into the data
        // state.
        idns.push_back({S_RESET_DIAGNOSTIC,
                        "Reset class 1 diagnostic",
                        kLength2 | SOE_ATTRIBUTE_COMMAND,
                        "",
                        le(0, 2),
                        {},
                        {},
                        {},
                        0,
                        true,
                        0});
        idns.push_back(
            {kDataBuffer, "Data buffer", kList1, "", {}, {}, {}, {}, kDataBufferCapacity, true, 0});
        idns.push_back(
            {kSlaveInfoTest, "Slave info test", kLength2, "", le(0, 2), {}, {}, {}, 0, true, 0});
        // Taken after the last push_back, as a growing vector would move its entries and
        // invalidate the reference. The loop changes the bytes of one entry, not the vector it
        // walks through.
        Idn& list = idns[1];
        for (const Idn& idn : idns) {
            const std::vector<std::uint8_t> number = le(idn.number, 2);
            list.value.insert(list.value.end(), number.begin(), number.end());
        }
        // The list includes its own number: eight IDNs of two bytes make 16 bytes, reported as
        // both the current and the maximum length.
        list.capacity = list.value.size();
    }
}

void SoeServer::on_request(MailboxContext& context, const MailboxHeader& /*header*/,
                           std::span<const std::uint8_t> data)
{
    // Checked before any header field is decoded; read and write rely on a complete header and do
    // not test for it again. Failures at this level are answered with mailbox errors, those about
    // an IDN with SoE error packets.
    if (data.size() < SOE_HEADER_SIZE) {
        context.send_error(MBX_ERR_SIZE_TOO_SHORT);
        return;
    }
    switch (soe_opcode(data.data())) {
    case SOE_OPCODE_READ_REQUEST:
        read(context, data);
        break;
    case SOE_OPCODE_WRITE_REQUEST:
        write(context, data);
        break;
    default:
        context.send_error(MBX_ERR_SERVICE_NOT_SUPPORTED);
        break;
    }
}

SoeServer::Idn* SoeServer::find(std::uint8_t drive, std::uint16_t number)
{
    // Guards the array index. An unknown drive and an unknown IDN both give null, and callers tell
    // them apart by comparing the drive with kDrives once more.
    if (drive >= kDrives) {
        return nullptr;
    }
    for (Idn& idn : drives_[drive].idns) {
        if (idn.number == number) {
            return &idn;
        }
    }
    return nullptr;
}

void SoeServer::send_error(MailboxContext& context, std::uint8_t opcode, std::uint8_t drive,
                           std::uint8_t elements, std::uint16_t idn, std::uint16_t code) const
{
    std::uint8_t packet[SOE_ERROR_ANSWER_SIZE];
    // The caller passes the opcode of the response, not of the request; the last argument marks
    // the packet as an error. Elements and IDN are repeated from the request, with the code behind
    // them.
    soe_set_header(packet, soe_header_byte(opcode, drive, true), elements, idn);
    store_u16(packet + SOE_HEADER_SIZE, code);
    context.send(MAILBOX_TYPE_SOE, packet);
}

// Appends one element to out and returns 0, or returns an error code and appends nothing. The
// element is a single bit, as the loop in read passes it.
std::uint16_t SoeServer::element(const Idn& idn, std::uint8_t element,
                                 std::vector<std::uint8_t>& out) const
{
    const bool list = fixed_size(idn.attribute) == 0;
    switch (element) {
    case SOE_ELEMENT_DATA_STATE: {
        const std::vector<std::uint8_t> state = le(idn.data_state, 2);
        out.insert(out.end(), state.begin(), state.end());
        return 0;
    }
    case SOE_ELEMENT_NAME:
        append_list(out, text_bytes(idn.name), idn.name.size());
        return 0;
    case SOE_ELEMENT_ATTRIBUTE: {
        const std::vector<std::uint8_t> attribute = le(idn.attribute, 4);
        out.insert(out.end(), attribute.begin(), attribute.end());
        return 0;
    }
    case SOE_ELEMENT_UNIT:
        if (idn.unit.empty()) {
            return SOE_ERROR_NO_UNIT;
        }
        append_list(out, text_bytes(idn.unit), idn.unit.size());
        return 0;
    case SOE_ELEMENT_VALUE:
        // A list's length varies, so it travels with its header; a fixed-length value goes out
        // bare, its size being known from the attribute.
        if (list) {
            append_list(out, idn.value, idn.capacity);
        } else {
            out.insert(out.end(), idn.value.begin(), idn.value.end());
        }
        return 0;
    // Minimum, maximum and default value are handled together below, where empty bytes mean that
    // the IDN has no such element.
    default:
        break;
    }
    const std::vector<std::uint8_t>* bytes = element == SOE_ELEMENT_MINIMUM   ? &idn.minimum
                                             : element == SOE_ELEMENT_MAXIMUM ? &idn.maximum
                                                                              : &idn.default_value;
    if (bytes->empty()) {
        return element == SOE_ELEMENT_MINIMUM   ? SOE_ERROR_NO_MINIMUM
               : element == SOE_ELEMENT_MAXIMUM ? SOE_ERROR_NO_MAXIMUM
                                                : SOE_ERROR_NO_DEFAULT;
    }
    out.insert(out.end(), bytes->begin(), bytes->end());
    return 0;
}

// Gathers the requested elements in one buffer and cuts it into packets afterwards. Nothing is
// sent before the last element is known to exist, so a failing request gets a single error packet
// and no partial data.
void SoeServer::read(MailboxContext& context, std::span<const std::uint8_t> request)
{
    const std::uint8_t drive = soe_drive(request.data());
    const std::uint8_t elements = soe_elements(request.data());
    const std::uint16_t number = soe_idn(request.data());
    const Idn* idn = find(drive, number);
    if (idn == nullptr) {
        send_error(context, SOE_OPCODE_READ_RESPONSE, drive, elements, number,
                   drive >= kDrives ? SOE_ERROR_INVALID_DRIVE : SOE_ERROR_NO_IDN);
        return;
    }
    // Without this test an empty mask would pass through the loop and be answered with a packet
    // without data.
    if (elements == 0) {
        send_error(context, SOE_OPCODE_READ_RESPONSE, drive, elements, number,
                   SOE_ERROR_NO_ELEMENT);
        return;
    }
    std::vector<std::uint8_t> value;
    // Elements are joined in ascending bit order. The counter is wider than a byte on purpose: in
    // eight bits, shifting 0x80 would give 0 and the loop would not end.
    for (std::uint32_t bit = 1; bit <= 0x80; bit <<= 1) {
        if ((elements & bit) == 0) {
            continue;
        }
        const std::uint16_t code = element(*idn, static_cast<std::uint8_t>(bit), value);
        if (code != 0) {
            send_error(context, SOE_OPCODE_READ_RESPONSE, drive, elements, number, code);
            return;
        }
    }
    // Fragments of the read mailbox's size, FragmentsLeft counting down; the last carries the IDN.
    const std::size_t room = reply_room_ - SOE_HEADER_SIZE;
    // Rounds up, with at least one packet for an empty value. With 118 bytes of room, 300 bytes
    // need (300 + 117) / 118 = 3 packets of 118, 118 and 64 bytes; their IDN fields hold 2, 1 and
    // then the IDN itself.
    const std::size_t count = value.empty() ? 1 : (value.size() + room - 1) / room;
    std::vector<std::uint8_t> packet;
    for (std::size_t i = 0; i < count; ++i) {
        const bool last = i + 1 == count;
        const std::size_t from = i * room;
        const std::size_t n = std::min(room, value.size() - from);
        // The buffer is reused, so it is cut back to a blank header to drop the previous
        // fragment's data.
        packet.assign(SOE_HEADER_SIZE, 0);
        soe_set_header(packet.data(),
                       soe_header_byte(SOE_OPCODE_READ_RESPONSE, drive, false, !last), elements,
                       last ? number : static_cast<std::uint16_t>(count - 1 - i));
        packet.insert(packet.end(), value.begin() + static_cast<std::ptrdiff_t>(from),
                      value.begin() + static_cast<std::ptrdiff_t>(from + n));
        context.send(MAILBOX_TYPE_SOE, packet);
    }
}

// Collects fragments in write_ until a packet without the incomplete flag arrives, then checks and
// stores the whole value. There is one write_ for the server, so fragments for two drives cannot
// be interleaved.
void SoeServer::write(MailboxContext& context, std::span<const std::uint8_t> request)
{
    const std::uint8_t* header = request.data();
    const std::uint8_t drive = soe_drive(header);
    const std::uint8_t elements = soe_elements(header);
    const std::span<const std::uint8_t> data = request.subspan(SOE_HEADER_SIZE);
    if (soe_error(header)) {
        // The master ends the write it was sending.
        write_ = Write{};
        std::uint8_t answer[SOE_HEADER_SIZE];
        soe_set_header(answer, soe_header_byte(SOE_OPCODE_WRITE_RESPONSE, drive), elements,
                       soe_idn(header));
        context.send(MAILBOX_TYPE_SOE, answer);
        return;
    }
    // In a fragment the IDN field holds the number of fragments still to come; the IDN is not
    // known before the last packet.
    if (soe_incomplete(header)) {
        const std::uint16_t left = soe_idn(header);
        if (!write_.active) {
            write_ = Write{};
            write_.active = true;
            write_.drive = drive;
        } else if (drive != write_.drive || left + 1u != write_.fragments_left) {
            // Each fragment must count down by one for the same drive: 3 then 2 is accepted, 3
            // then 1 is not. The break is just noted here, as the refusal goes out with the answer
            // to the last packet.
            write_.broken = true;
        }
        write_.fragments_left = left;
        write_.data.insert(write_.data.end(), data.begin(), data.end());
        // Fragments get no answer of their own; the master hears back after the last one.
        return;
    }
    const std::uint16_t number = soe_idn(header);
    std::vector<std::uint8_t> value;
    bool broken = false;
    if (write_.active) {
        // The last fragment follows the one that said a single fragment was left, or, for a write
        // of open length, any of the chain.
        broken = write_.broken || drive != write_.drive ||
                 (write_.fragments_left != 1 && write_.fragments_left < 0x8000);
        // The data is moved out before the state is cleared. Clearing happens for a broken chain
        // too, so the next write starts afresh.
        value = std::move(write_.data);
        write_ = Write{};
    }
    // For a write in a single packet the buffer is still empty, and this is the whole value.
    value.insert(value.end(), data.begin(), data.end());
    Idn* idn = find(drive, number);
    // The first test that fails picks the code: broken chain, then drive or IDN, then element,
    // then the value itself. Further down, a code of 0 therefore also means that idn is not null.
    std::uint16_t code = 0;
    if (broken) {
        code = SOE_ERROR_GENERAL;
    } else if (idn == nullptr) {
        code = drive >= kDrives ? SOE_ERROR_INVALID_DRIVE : SOE_ERROR_NO_IDN;
    } else if (elements != SOE_ELEMENT_VALUE) {
        code = read_only_code(elements);
    } else {
        code = take(context, drive, *idn, value);
    }
    if (code != 0) {
        send_error(context, SOE_OPCODE_WRITE_RESPONSE, drive, elements, number, code);
        return;
    }
    std::uint8_t answer[SOE_HEADER_SIZE];
    soe_set_header(answer, soe_header_byte(SOE_OPCODE_WRITE_RESPONSE, drive), elements, number);
    context.send(MAILBOX_TYPE_SOE, answer);
    // Writing 3 leaves the data state at 3 and is notified; writing 0 cancels the command and gets
    // the plain answer alone.
    if (number == S_RESET_DIAGNOSTIC && idn->data_state == COMMAND_SET_AND_ENABLE) {
        // The command has run: its execution is notified behind the write's answer.
        std::uint8_t notification[SOE_NOTIFICATION_SIZE];
        soe_set_header(notification, soe_header_byte(SOE_OPCODE_NOTIFICATION, drive),
                       SOE_ELEMENT_DATA_STATE, number);
        store_u16(notification + SOE_HEADER_SIZE, idn->data_state);
        context.send(MAILBOX_TYPE_SOE, notification);
    } else if (number == kSlaveInfoTest) {
        // Not null: the drive has passed find already, and the constructor gives the diagnostic
        // IDN to all drives.
        const Idn* diagnostic = find(drive, S_DIAGNOSTIC);
        std::vector<std::uint8_t> info(SOE_HEADER_SIZE);
        soe_set_header(info.data(), soe_header_byte(SOE_OPCODE_SLAVE_INFO, drive),
                       SOE_ELEMENT_VALUE, S_DIAGNOSTIC);
        append_list(info, diagnostic->value, diagnostic->capacity);
        // The value just written is the number of packets to send: 3 queues the same packet three
        // times, 0 none. Reading two bytes is sound because take stores a value of this IDN only
        // at its exact length.
        for (std::uint16_t n = load_u16(idn->value.data()); n != 0; --n) {
            context.send(MAILBOX_TYPE_SOE, info);
        }
    }
}

// Returns 0 once the value is stored, or the code of the first rule it breaks. The assignments
// come after the tests, which keeps the old value on a refusal.
std::uint16_t SoeServer::take(MailboxContext&, std::uint8_t, Idn& idn,
                              std::span<const std::uint8_t> value)
{
    if (!idn.writable) {
        return SOE_ERROR_DATA_READ_ONLY;
    }
    const std::size_t fixed = fixed_size(idn.attribute);
    if (fixed != 0) {
        if (value.size() < fixed) {
            return SOE_ERROR_DATA_TOO_SHORT;
        }
        if (value.size() > fixed) {
            return SOE_ERROR_DATA_TOO_LONG;
        }
        // Limits are compared as unsigned numbers and are themselves allowed: for the cycle time
        // 124 is refused and 125 taken. An empty limit is skipped.
        const std::uint64_t number = load_le_bytes(value.data(), fixed);
        if (!idn.minimum.empty() && number < load_le_bytes(idn.minimum.data(), fixed)) {
            return SOE_ERROR_DATA_BELOW_MINIMUM;
        }
        if (!idn.maximum.empty() && number > load_le_bytes(idn.maximum.data(), fixed)) {
            return SOE_ERROR_DATA_ABOVE_MAXIMUM;
        }
        if ((idn.attribute & SOE_ATTRIBUTE_COMMAND) != 0) {
            if (number != 0 && number != COMMAND_SET_AND_ENABLE) {
                return SOE_ERROR_INVALID_DATA;
            }
            // The command's number doubles as its data state, which write looks at to decide on
            // the notification.
            idn.data_state = static_cast<std::uint16_t>(number);
        }
        idn.value.assign(value.begin(), value.end());
        return 0;
    }
    if (value.size() < SOE_LIST_HEADER_SIZE) {
        return SOE_ERROR_DATA_TOO_SHORT;
    }
    const std::span<const std::uint8_t> items = value.subspan(SOE_LIST_HEADER_SIZE);
    // The limit is the IDN's own capacity; the maximum length in the sender's header is not looked
    // at.
    if (items.size() > idn.capacity) {
        return SOE_ERROR_DATA_TOO_LONG;
    }
    // The length in the header must equal the bytes that really arrived, and they must form whole
    // items: with two-byte items, 5 bytes are refused. A header with length 0 and no items is
    // valid and empties the list.
    if (load_u16(value.data()) != clip16(items.size()) ||
        items.size() % item_size(idn.attribute) != 0) {
        return SOE_ERROR_INVALID_DATA;
    }
    // The header is left out of the stored value, since append_list builds a new one for each
    // read.
    idn.value.assign(items.begin(), items.end());
    return 0;
}

} // namespace tarn::sim
