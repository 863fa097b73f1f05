// The AoE transfer engine (see aoe_engine.h): the send and receive steps of one transfer.
//
// A send step that finds too few request bytes answers 2 and keeps what it took, so the next call
// resumes where it stopped. A receive step that cannot write its answer yet (9) changes nothing,
// so that the packet may be offered again.
#include "protocols/aoe/aoe_engine.h"

#include "base/byteorder.h"
#include "runtime/events/eventhandler_services.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace tarn::base;

// The mailbox module's event of a request whose data end before what the engine needs.
constexpr std::uint32_t kEventDataShort = 0x101F000F;
// Goes into the upper half of the short-data event's first parameter, above the slave address:
// slave 0x03E9 gives 0x000103E9.
constexpr std::uint32_t kMailboxTypeAoe = 1;

// Declared ahead because the steps hand over to one another by storing the next function in
// t->send or t->receive. The signatures must therefore match those two pointers.
TARN_RESULT step_start(TARN_ENV*, TARN_AOE_TRANSFER*, std::uint8_t*, std::uint32_t, std::uint32_t*);
TARN_RESULT step_single(TARN_ENV*, TARN_AOE_TRANSFER*, std::uint8_t*, std::uint32_t,
                        std::uint32_t*);
TARN_RESULT step_fragment(TARN_ENV*, TARN_AOE_TRANSFER*, std::uint8_t*, std::uint32_t,
                          std::uint32_t*);
TARN_RESULT receive_read(TARN_ENV*, TARN_AOE_TRANSFER*, const std::uint8_t*, std::uint32_t);
TARN_RESULT receive_write(TARN_ENV*, TARN_AOE_TRANSFER*, const std::uint8_t*, std::uint32_t);
TARN_RESULT receive_more(TARN_ENV*, TARN_AOE_TRANSFER*, const std::uint8_t*, std::uint32_t);
TARN_RESULT receive_nothing(TARN_ENV*, TARN_AOE_TRANSFER*, const std::uint8_t*, std::uint32_t);

// Reports an event with the slave as its first parameter. The io may leave its raise callback
// null, and the event is then dropped while the transfer goes on unchanged.
void raise(TARN_ENV* env, const TARN_AOE_TRANSFER* t, std::uint32_t code, std::uint32_t p2,
           std::uint32_t p3 = 0)
{
    if (t->io->raise != nullptr) {
        t->io->raise(env, code, t->slave, p2, p3);
    }
}

// Packs two 16-bit values into one event parameter: low 0x20 and high 0x14 give 0x00140020. Larger
// values lose their upper bits, so a length of 0x12345 shows as 0x2345.
std::uint32_t halves(std::uint32_t low, std::uint32_t high)
{
    return (low & 0xFFFFu) | (high & 0xFFFFu) << 16;
}

void finish(TARN_ENV* env, TARN_AOE_TRANSFER* t)
{
    // Both steps are cleared before the io hears of the end, so a later send or receive on this
    // transfer answers 2 and does not run a step again.
    t->send = nullptr;
    t->receive = nullptr;
    t->done = 1;
    t->io->finish(env, t);
}

// Raises the event and supplies the matching return code in one expression. It changes nothing in
// the transfer, so the current step stays set.
TARN_RESULT protocol_error(TARN_ENV* env, const TARN_AOE_TRANSFER* t, std::uint32_t code,
                           std::uint32_t p2, std::uint32_t p3)
{
    raise(env, t, code, p2, p3);
    return TARN_E_MBX_PROTOCOL_HEADER;
}

// Takes request bytes into dst until it holds needed of them (*have counts what it holds): 0 when
// complete, 2 while more must come, 0x8636 when the request's data ended short.
TARN_RESULT take(TARN_ENV* env, TARN_AOE_TRANSFER* t, std::uint8_t* dst, std::uint32_t needed,
                 std::uint32_t* have)
{
    // The count lives with the caller and survives a 2. With 20 of 32 bytes held, the next call
    // asks for 12 more at dst + 20. When needed is 0 the loop is skipped and nothing is read.
    while (*have < needed) {
        std::uint32_t count = 0;
        const TARN_RESULT read = t->io->read_some(env, t, dst + *have, needed - *have, &count);
        if (read != TARN_S_OK) {
            return read;
        }
        // Success with no bytes means that the request's data have ended. Without this exit the
        // loop would never finish.
        if (count == 0) {
            if (t->io->raise != nullptr) {
                // Calls the io directly because this event's first parameter also holds the
                // mailbox type, which raise() would leave out.
                t->io->raise(env, kEventDataShort, kMailboxTypeAoe << 16 | t->slave, needed, *have);
            }
            return TARN_E_MBX_DATA_TOO_SHORT;
        }
        *have += count;
    }
    return TARN_S_OK;
}

// The write length word of a request's command header, and its read length.
std::uint32_t write_length_of(std::uint32_t command, const std::uint8_t* header)
{
    // The length word sits behind a different number of fields in each command. A Read carries no
    // write data and falls to the default of 0.
    switch (command) {
    case AOE_COMMAND_WRITE:
        return load_u32(header + 8);
    case AOE_COMMAND_WRITE_CONTROL:
        return load_u32(header + 4);
    case AOE_COMMAND_READ_WRITE:
        return load_u32(header + 12);
    default:
        return 0;
    }
}

// A: the AoE header and the command header, then one packet or a chain of fragments.
TARN_RESULT step_start(TARN_ENV* env, TARN_AOE_TRANSFER* t, std::uint8_t* packet,
                       std::uint32_t room, std::uint32_t* length)
{
    // header_taken counts both headers in one number: up to 32 it is the AoE header, beyond that
    // the command header. Once the first 32 bytes are in, a resumed call skips this block and does
    // not parse them again.
    if (t->header_taken < AOE_HEADER_SIZE) {
        const TARN_RESULT read = take(env, t, t->header, AOE_HEADER_SIZE, &t->header_taken);
        if (read != TARN_S_OK) {
            return read;
        }
        // The request's source becomes the address that the answer must name as its target;
        // check_answer compares against these two fields.
        std::memcpy(t->reply_netid, t->header + AOE_SOURCE_NETID, AOE_NETID_SIZE);
        t->reply_port = load_u16(t->header + AOE_SOURCE_PORT);
        t->command = load_u16(t->header + AOE_COMMAND_ID);
        t->invoke_id = load_u32(t->header + AOE_INVOKE_ID);
        // The chain number of our fragments is the low half of the invoke id, so 0x00012345 gives
        // 0x2345.
        t->packet_number = static_cast<std::uint16_t>(t->invoke_id);
        t->fragmenting = 0;
        t->fragment_number = 0;
        t->command_size = aoe_command_header_size(t->command);
        if (t->command_size == 0) {
            raise(env, t, TARN_EVT_AOE_INVALID_COMMAND, t->command, t->invoke_id);
            return TARN_E_MBX_PROTOCOL_HEADER;
        }
        const std::uint32_t declared = load_u32(t->header + AOE_LENGTH);
        // A Read has nothing after its command header, so its length must be exactly 12. The
        // others may carry data: a Write of 10 bytes declares 22, and only less than the command
        // header is refused.
        const bool wrong = t->command == AOE_COMMAND_READ ? declared != t->command_size
                                                          : declared < t->command_size;
        if (wrong) {
            raise(env, t, TARN_EVT_AOE_REQUEST_SIZE, t->command, t->invoke_id);
            return TARN_E_MBX_PROTOCOL_HEADER;
        }
        // Overwrites whatever flags the caller's header held, so the packet leaves marked as a
        // request.
        store_u16(t->header + AOE_STATE_FLAGS, AOE_STATE_REQUEST);
    }
    std::uint32_t command_taken = t->header_taken - AOE_HEADER_SIZE;
    if (command_taken < t->command_size) {
        const TARN_RESULT read = take(env, t, t->command_header, t->command_size, &command_taken);
        // Stored before the result is looked at, so that a partly read command header is
        // remembered when the step answers 2.
        t->header_taken = AOE_HEADER_SIZE + command_taken;
        if (read != TARN_S_OK) {
            return read;
        }
        t->write_remaining = write_length_of(t->command, t->command_header);
        // Both commands keep the read length at offset 8. receive_read later replaces this value
        // with what the slave announces.
        if (t->command == AOE_COMMAND_READ || t->command == AOE_COMMAND_READ_WRITE) {
            t->read_remaining = load_u32(t->command_header + 8);
        }
    }
    // A Write of 100 bytes needs 32 + 12 + 100 = 144 bytes and goes out whole when the room is at
    // least that; otherwise it is split.
    if (AOE_HEADER_SIZE + t->command_size + t->write_remaining <= room) {
        // The step is changed before it is called, so if it answers 2 the next call resumes there
        // and does not come back to the header parsing.
        t->send = step_single;
        return step_single(env, t, packet, room, length);
    }
    // F.1: the header's bytes 16 to 31 go in front of the command header; the header becomes a
    // fragment header.
    t->fragmenting = 1;
    // The command header has to move up first, because the copy below writes over its old place.
    // Its buffer must therefore hold 16 bytes more than the largest command header.
    std::memmove(t->command_header + AOE_INNER_HEADER_SIZE, t->command_header, t->command_size);
    // Must run before the command id, flags and error code in the header are replaced: this copy
    // is what keeps the real command and invoke id for the slave.
    std::memcpy(t->command_header, t->header + AOE_COMMAND_ID, AOE_INNER_HEADER_SIZE);
    store_u16(t->header + AOE_COMMAND_ID, AOE_COMMAND_FRAGMENT);
    store_u16(t->header + AOE_STATE_FLAGS, AOE_STATE_REQUEST);
    store_u32(t->header + AOE_ERROR_CODE, 0);
    t->send = step_fragment;
    return step_fragment(env, t, packet, room, length);
}

// Ends the sending side and picks the receiver by the shape of the answer: data with a length for
// Read and ReadWrite, a bare 4-byte value for the rest.
void answer_expected(TARN_AOE_TRANSFER* t)
{
    t->send = nullptr;
    t->receive = t->command == AOE_COMMAND_READ || t->command == AOE_COMMAND_READ_WRITE
                     ? receive_read
                     : receive_write;
}

// B to E: header, command header and all write data in one packet.
TARN_RESULT step_single(TARN_ENV* env, TARN_AOE_TRANSFER* t, std::uint8_t* packet, std::uint32_t,
                        std::uint32_t* length)
{
    // Data are gathered in the transfer and not in the packet, so a 2 loses nothing. Packet and
    // length are written only when all of it is there.
    const TARN_RESULT read = take(env, t, t->stage, t->write_remaining, &t->staged);
    if (read != TARN_S_OK) {
        return read;
    }
    std::memcpy(packet, t->header, AOE_HEADER_SIZE);
    std::memcpy(packet + AOE_HEADER_SIZE, t->command_header, t->command_size);
    std::memcpy(packet + AOE_HEADER_SIZE + t->command_size, t->stage, t->write_remaining);
    *length = AOE_HEADER_SIZE + t->command_size + t->write_remaining;
    t->write_remaining = 0;
    t->staged = 0;
    answer_expected(t);
    return TARN_S_OK;
}

// F.2 to F.6: one fragment per call.
TARN_RESULT step_fragment(TARN_ENV* env, TARN_AOE_TRANSFER* t, std::uint8_t* packet,
                          std::uint32_t room, std::uint32_t* length)
{
    // Only the first fragment carries the inner header and the command header: for a Write that is
    // 32 + 16 + 12 = 60 bytes, against 32 for each later one.
    const std::uint32_t head =
        AOE_HEADER_SIZE + (t->fragment_number == 0 ? AOE_INNER_HEADER_SIZE + t->command_size : 0);
    // At least one data byte must fit, or the part would be 0 and the chain would never advance.
    if (room <= head) {
        return TARN_E_MBX_LENGTH_INCONSISTENT;
    }
    // With room for 128 bytes, a Write of 200 goes out as 68, 96 and 36 data bytes. A resumed call
    // computes the part anew, so it must not be given less room than the call that answered 2.
    const std::uint32_t part = std::min(t->write_remaining, room - head);
    const TARN_RESULT read = take(env, t, t->stage, part, &t->staged);
    if (read != TARN_S_OK) {
        return read;
    }
    store_u16(t->header + AOE_FRAGMENT_NUMBER, t->fragment_number);
    store_u16(t->header + AOE_PACKET_NUMBER, t->packet_number);
    // The length covers all that follows the 32-byte header. In the 200-byte Write above the first
    // fragment declares 16 + 12 + 68 = 96.
    store_u32(t->header + AOE_LENGTH, head - AOE_HEADER_SIZE + part);
    std::memcpy(packet, t->header, AOE_HEADER_SIZE);
    if (t->fragment_number == 0) {
        std::memcpy(packet + AOE_HEADER_SIZE, t->command_header, head - AOE_HEADER_SIZE);
    }
    std::memcpy(packet + head, t->stage, part);
    *length = head + part;
    // The chain advances only once the packet is complete, so a call that ended with 2 builds the
    // same fragment again.
    ++t->fragment_number;
    t->write_remaining -= part;
    t->staged = 0;
    // The receiving side uses the same two fields for the answer's chain, so they must be back at
    // 0 before the first answer packet is checked.
    if (t->write_remaining == 0) {
        t->fragmenting = 0;
        t->fragment_number = 0;
        answer_expected(t);
    }
    return TARN_S_OK;
}

// H: the slave's error code ends the transfer with 0x8621 and the code as error data.
TARN_RESULT error_answer(TARN_ENV* env, TARN_AOE_TRANSFER* t, std::uint32_t code)
{
    raise(env, t, TARN_EVT_AOE_ERROR, code, t->invoke_id);
    // The exchange is marked failed before the code is written, so that the four bytes count as
    // error data. The result of that write is ignored, and the transfer finishes either way.
    t->io->fail_with_error_data(env, t);
    std::uint8_t bytes[4];
    store_u32(bytes, code);
    (void)t->io->write_answer(env, t, bytes, sizeof(bytes));
    finish(env, t);
    return TARN_E_MBX_ERROR_DATA;
}

// What check_answer hands to the receivers. The data pointer points into the received packet and
// is valid only as long as that packet; for a first fragment it already stands behind the inner
// header.
struct Checked {
    const std::uint8_t* data;
    std::uint32_t length;
    bool fragment;
    std::uint16_t fragment_number;
};

// G: 0 with the answer's data; 2 not for this transfer; an error, or H's 0x8621.
TARN_RESULT check_answer(TARN_ENV* env, TARN_AOE_TRANSFER* t, const std::uint8_t* packet,
                         std::uint32_t received, Checked* out)
{
    // Comes before any field is loaded, and also keeps the later subtractions of the header size
    // from wrapping below 0.
    if (received < AOE_HEADER_SIZE) {
        raise(env, t, TARN_EVT_AOE_PACKET_TOO_SHORT, halves(AOE_HEADER_SIZE, received));
        return TARN_E_MBX_DATA_TOO_SHORT;
    }
    // The answer must be addressed to the request's source. Anything else belongs to another
    // transfer and is passed over without an event.
    if (std::memcmp(packet + AOE_TARGET_NETID, t->reply_netid, AOE_NETID_SIZE) != 0 ||
        load_u16(packet + AOE_TARGET_PORT) != t->reply_port) {
        return TARN_S_NO_MORE_ITEMS;
    }
    const std::uint16_t command = load_u16(packet + AOE_COMMAND_ID);
    const std::uint16_t flags = load_u16(packet + AOE_STATE_FLAGS);
    const std::uint32_t declared = load_u32(packet + AOE_LENGTH);
    const std::uint32_t error = load_u32(packet + AOE_ERROR_CODE);
    const std::uint8_t* header = packet + AOE_COMMAND_ID; // bytes 16 to 31 of the answer
    const std::uint8_t* data = packet + AOE_HEADER_SIZE;
    std::uint32_t length = declared;
    out->fragment = false;
    out->fragment_number = 0;
    if (command == AOE_COMMAND_FRAGMENT) {
        // The inner header's invoke id decides first whether the chain is ours; its error code is
        // judged with it.
        if (declared > received - AOE_HEADER_SIZE) {
            return protocol_error(env, t, TARN_EVT_AOE_DATA_TOO_SHORT, command,
                                  halves(declared, received - AOE_HEADER_SIZE));
        }
        // A fragment's outer header must not have the response flag, while the inner header of the
        // first fragment must have it, as checked further down.
        if ((flags & AOE_STATE_RESPONSE) != 0) {
            return protocol_error(env, t, TARN_EVT_AOE_STATE_FLAGS, halves(command, flags), 0);
        }
        const std::uint16_t number = load_u16(packet + AOE_FRAGMENT_NUMBER);
        const std::uint16_t chain = load_u16(packet + AOE_PACKET_NUMBER);
        // Until a chain is open any chain number is accepted, as the answer's own number is only
        // adopted below. The fragment number must always be the expected one: a repeated 1 where 2
        // is due is reported and ignored, leaving the state as it was.
        if ((t->fragmenting != 0 && chain != t->packet_number) || number != t->fragment_number) {
            raise(env, t, TARN_EVT_AOE_UNEXPECTED_FRAGMENT, halves(t->packet_number, chain),
                  halves(t->fragment_number, number));
            return TARN_S_NO_MORE_ITEMS;
        }
        out->fragment = true;
        out->fragment_number = number;
        // Later fragments have no inner header, so the chain number alone ties them to this
        // transfer and the checks below do not apply. The expected number moves on here, and
        // receive_more puts it back if the data cannot be written.
        if (number > 0) {
            t->fragment_number = static_cast<std::uint16_t>(number + 1);
            out->data = data;
            out->length = declared;
            return TARN_S_OK;
        }
        // Without this check the subtraction below would wrap to a huge length.
        if (declared < AOE_INNER_HEADER_SIZE) {
            return protocol_error(env, t, TARN_EVT_AOE_FRAGMENT_TOO_SHORT,
                                  halves(AOE_INNER_HEADER_SIZE, declared), t->invoke_id);
        }
        header = data;
        data += AOE_INNER_HEADER_SIZE;
        length = declared - AOE_INNER_HEADER_SIZE;
    } else {
        // An error answer is judged before its length, so the slave's code is reported even when
        // the declared length does not fit. The invoke id is compared first, so that another
        // request's error does not end this transfer.
        if (error != 0) {
            if (load_u32(packet + AOE_INVOKE_ID) != t->invoke_id) {
                return TARN_S_NO_MORE_ITEMS;
            }
            return error_answer(env, t, error);
        }
        if (declared > received - AOE_HEADER_SIZE) {
            return protocol_error(env, t, TARN_EVT_AOE_DATA_TOO_SHORT, command,
                                  halves(declared, received - AOE_HEADER_SIZE));
        }
    }
    // The answer header (of a plain answer or the first fragment's inner one); its fields stand at
    // the header's offsets less 16.
    const std::uint16_t inner_command = load_u16(header);
    const std::uint16_t inner_flags = load_u16(header + 2);
    const std::uint32_t inner_error = load_u32(header + 8);
    // Tested before the command and the flags: an answer to a different request is passed over and
    // must not be taken for a protocol error of this one.
    if (load_u32(header + 12) != t->invoke_id) {
        return TARN_S_NO_MORE_ITEMS;
    }
    if (inner_command != t->command) {
        return protocol_error(env, t, TARN_EVT_AOE_UNEXPECTED_COMMAND,
                              halves(t->command, inner_command), t->invoke_id);
    }
    if ((inner_flags & AOE_STATE_RESPONSE) == 0) {
        return protocol_error(env, t, TARN_EVT_AOE_STATE_FLAGS, halves(inner_command, inner_flags),
                              0);
    }
    // Reached with an error only for a first fragment, since a plain answer's code was dealt with
    // above.
    if (inner_error != 0) {
        return error_answer(env, t, inner_error);
    }
    // The slave's chain is adopted only after every check has passed; fragment 1 is then the next
    // one expected.
    if (out->fragment) {
        t->fragmenting = 1;
        t->packet_number = load_u16(packet + AOE_PACKET_NUMBER);
        t->fragment_number = 1;
    }
    out->data = data;
    out->length = length;
    return TARN_S_OK;
}

// J: the first packet of a Read or ReadWrite answer.
TARN_RESULT receive_read(TARN_ENV* env, TARN_AOE_TRANSFER* t, const std::uint8_t* packet,
                         std::uint32_t received)
{
    // Saved because check_answer already moves the chain on when it accepts a first fragment,
    // before it is known whether the answer can be written.
    const std::uint8_t fragmenting = t->fragmenting;
    const std::uint16_t packet_number = t->packet_number;
    const std::uint16_t fragment_number = t->fragment_number;
    Checked answer = {};
    const TARN_RESULT checked = check_answer(env, t, packet, received, &answer);
    if (checked != TARN_S_OK) {
        return checked;
    }
    // Eight bytes precede the read data, the last four of them being the data length. The check
    // also keeps the subtractions of 8 below from wrapping.
    if (answer.length < 8) {
        raise(env, t, TARN_EVT_AOE_RESPONSE_SIZE, t->command, t->invoke_id);
        return TARN_E_MBX_PROTOCOL_HEADER;
    }
    const std::uint32_t announced = load_u32(answer.data + 4);
    if (announced < answer.length - 8) {
        return protocol_error(env, t, TARN_EVT_AOE_DATA_TOO_SHORT, t->command,
                              halves(answer.length - 8, announced));
    }
    // The 8-byte prefix is written along with the data, so the reader of the answer finds the
    // length in front of the payload.
    const TARN_RESULT written = t->io->write_answer(env, t, answer.data, answer.length);
    if (written != TARN_S_OK) {
        // Offered again later: the chain's state goes back to what it was.
        t->fragmenting = fragmenting;
        t->packet_number = packet_number;
        t->fragment_number = fragment_number;
        return written;
    }
    // A first fragment with 108 bytes carries 100 of data; if 250 were announced, 150 are still to
    // come and receive_more takes over.
    t->read_remaining = announced - (answer.length - 8);
    if (answer.fragment && t->read_remaining != 0) {
        t->receive = receive_more;
        return TARN_S_OK;
    }
    finish(env, t);
    return TARN_S_OK;
}

// K: a Write or WriteControl answer.
TARN_RESULT receive_write(TARN_ENV* env, TARN_AOE_TRANSFER* t, const std::uint8_t* packet,
                          std::uint32_t received)
{
    // The same saving and restoring as in receive_read, for an answer that arrives as a first
    // fragment and cannot be written yet.
    const std::uint8_t fragmenting = t->fragmenting;
    const std::uint16_t packet_number = t->packet_number;
    const std::uint16_t fragment_number = t->fragment_number;
    Checked answer = {};
    const TARN_RESULT checked = check_answer(env, t, packet, received, &answer);
    if (checked != TARN_S_OK) {
        return checked;
    }
    if (answer.length < 4) {
        raise(env, t, TARN_EVT_AOE_RESPONSE_SIZE, t->command, t->invoke_id);
        return TARN_E_MBX_PROTOCOL_HEADER;
    }
    // Only the first four bytes are passed on; anything the slave sends after them is dropped.
    const TARN_RESULT written = t->io->write_answer(env, t, answer.data, 4);
    if (written != TARN_S_OK) {
        t->fragmenting = fragmenting;
        t->packet_number = packet_number;
        t->fragment_number = fragment_number;
        return written;
    }
    finish(env, t);
    return TARN_S_OK;
}

// L: the further fragments of a read answer.
TARN_RESULT receive_more(TARN_ENV* env, TARN_AOE_TRANSFER* t, const std::uint8_t* packet,
                         std::uint32_t received)
{
    // Once a chain is open, an accepted further fragment changes only this field, so it is all
    // that has to be restored.
    const std::uint16_t fragment_number = t->fragment_number;
    Checked answer = {};
    const TARN_RESULT checked = check_answer(env, t, packet, received, &answer);
    if (checked != TARN_S_OK) {
        return checked;
    }
    if (!answer.fragment || answer.fragment_number == 0) {
        // A plain answer or a new chain's start where a further fragment is due.
        t->fragment_number = fragment_number;
        raise(env, t, TARN_EVT_AOE_UNEXPECTED_FRAGMENT, halves(t->packet_number, t->packet_number),
              halves(fragment_number, answer.fragment_number));
        return TARN_S_NO_MORE_ITEMS;
    }
    // Checked before writing, so no more than the announced amount reaches the answer and the
    // subtraction below cannot wrap.
    if (answer.length > t->read_remaining) {
        raise(env, t, TARN_EVT_AOE_DATA_TOO_LONG, t->command, t->invoke_id);
        return TARN_E_MBX_PROTOCOL_HEADER;
    }
    const TARN_RESULT written = t->io->write_answer(env, t, answer.data, answer.length);
    if (written != TARN_S_OK) {
        // Puts the expected number back, or the same fragment would be rejected as unexpected when
        // it is offered again.
        t->fragment_number = fragment_number;
        return written;
    }
    t->read_remaining -= answer.length;
    // With 150 bytes outstanding, fragments of 96 and 54 bring the count to 0, and the second one
    // finishes the transfer.
    if (t->read_remaining == 0) {
        finish(env, t);
    }
    return TARN_S_OK;
}

// The receive step of a transfer that was not started from the master. It declines each packet
// with 2 but is not null, so sync_exchange keeps the exchange's receive callback in place.
TARN_RESULT receive_nothing(TARN_ENV*, TARN_AOE_TRANSFER*, const std::uint8_t*, std::uint32_t)
{
    return TARN_S_NO_MORE_ITEMS;
}

// ---- the io of a mailbox exchange ---------------------------------------------------------------

TARN_MAILBOX_EXCHANGE* exchange_of(TARN_AOE_TRANSFER* t)
{
    // The cast is unchecked: a transfer using aoe_stream_io must have been started with a mailbox
    // exchange as its io context.
    return static_cast<TARN_MAILBOX_EXCHANGE*>(t->io_context);
}

TARN_RESULT stream_read_some(TARN_ENV* env, TARN_AOE_TRANSFER* t, std::uint8_t* data,
                             std::uint32_t n, std::uint32_t* count)
{
    TARN_MAILBOX_EXCHANGE* exchange = exchange_of(t);
    const std::uint32_t available = mailbox_stream_available(exchange->end);
    // Asks for no more than is there: with 10 bytes available and 32 wanted it reads 10. With none
    // available it asks for the full amount and leaves it to the exchange to tell waiting from the
    // end of the data.
    const std::uint32_t wanted = available != 0 && available < n ? available : n;
    return mailbox_exchange_read_some(env, exchange, data, wanted, count);
}

TARN_RESULT stream_write_answer(TARN_ENV* env, TARN_AOE_TRANSFER* t, const std::uint8_t* data,
                                std::uint32_t n)
{
    return mailbox_exchange_write_answer(env, exchange_of(t), data, n);
}

void stream_fail_with_error_data(TARN_ENV* env, TARN_AOE_TRANSFER* t)
{
    mailbox_exchange_fail_with_error_data(env, exchange_of(t));
}

void stream_finish(TARN_ENV* env, TARN_AOE_TRANSFER* t)
{
    mailbox_exchange_complete(env, exchange_of(t));
}

void stream_raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2,
                  std::uint32_t p3)
{
    (void)service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

void sync_exchange(TARN_MAILBOX_EXCHANGE* exchange, const TARN_AOE_TRANSFER* t)
{
    // An exchange that is already done keeps its callbacks as they are.
    if (exchange->done != 0) {
        return;
    }
    // Mirrors the transfer's steps onto the exchange. After the last request packet send is null
    // and receive is set, so the exchange stops filling and starts to take answers.
    exchange->fill = t->send != nullptr ? aoe_exchange_fill : nullptr;
    exchange->receive = t->receive != nullptr ? aoe_exchange_receive : nullptr;
}

} // namespace

// The initialisers are positional and must follow the member order of TARN_AOE_TRANSFER_IO.
const TARN_AOE_TRANSFER_IO aoe_stream_io = {
    stream_read_some, stream_write_answer, stream_fail_with_error_data, stream_finish, stream_raise,
};

// Returning 0 marks a command the engine does not handle, and step_start refuses the request on
// it. ReadWrite is 4 bytes longer than Read or Write because it holds two lengths.
std::uint32_t aoe_command_header_size(std::uint32_t command)
{
    switch (command) {
    case AOE_COMMAND_READ:
    case AOE_COMMAND_WRITE:
        return 12;
    case AOE_COMMAND_WRITE_CONTROL:
        return 8;
    case AOE_COMMAND_READ_WRITE:
        return 16;
    default:
        return 0;
    }
}

void aoe_engine_start(TARN_AOE_TRANSFER* transfer, const TARN_AOE_TRANSFER_IO* io, void* io_context,
                      std::uint16_t slave, std::uint32_t direction)
{
    // Wipes all progress, so it must not be called on a transfer still under way. Counters, steps
    // and the done flag all start from zero, which the send steps rely on.
    std::memset(transfer, 0, sizeof(*transfer));
    // Only the pointer is stored, so the io table must outlive the transfer.
    transfer->io = io;
    transfer->io_context = io_context;
    transfer->slave = slave;
    if (direction == TARN_MAILBOX_FROM_MASTER) {
        transfer->send = step_start;
    } else {
        transfer->receive = receive_nothing;
    }
}

TARN_RESULT aoe_engine_send(TARN_ENV* env, TARN_AOE_TRANSFER* transfer, std::uint8_t* packet,
                            std::uint32_t room, std::uint32_t* length)
{
    // A null step means that everything has been sent, the transfer has finished, or it never had
    // a sending side.
    if (transfer->send == nullptr) {
        return TARN_S_NO_MORE_ITEMS;
    }
    return transfer->send(env, transfer, packet, room, length);
}

TARN_RESULT aoe_engine_receive(TARN_ENV* env, TARN_AOE_TRANSFER* transfer,
                               const std::uint8_t* packet, std::uint32_t length)
{
    // Also the case while the request is still being sent, since the receiver is set only after
    // the last request packet is built.
    if (transfer->receive == nullptr) {
        return TARN_S_NO_MORE_ITEMS;
    }
    return transfer->receive(env, transfer, packet, length);
}

TARN_RESULT aoe_exchange_fill(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange, std::uint8_t* buffer,
                              std::uint32_t capacity, std::uint32_t* length)
{
    auto* t = static_cast<TARN_AOE_TRANSFER*>(exchange->context);
    const TARN_RESULT result = aoe_engine_send(env, t, buffer, capacity, length);
    // Has to follow the step, which may just have switched from sending to receiving. It runs for
    // failed results as well.
    sync_exchange(exchange, t);
    return result;
}

TARN_RESULT aoe_exchange_receive(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                                 const std::uint8_t* data, std::uint32_t, std::uint32_t length)
{
    auto* t = static_cast<TARN_AOE_TRANSFER*>(exchange->context);
    const TARN_RESULT result = aoe_engine_receive(env, t, data, length);
    // When the step finished the transfer, both of its steps are null, and an exchange not yet
    // marked done loses both callbacks here.
    sync_exchange(exchange, t);
    return result;
}
