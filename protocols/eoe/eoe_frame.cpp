// The EoE fragment engine (see eoe_frame.h): the send and receive steps of one transfer.
//
// Every step installs its successor before it returns. A send step that finds too few request
// bytes answers 2 and stays installed, so the next call resumes where it stopped. A receive step
// that ignores a packet (2), or cannot write its answer yet (9), changes nothing, so that the
// packet may be offered again.
#include "protocols/eoe/eoe_frame.h"

#include "base/eoe_wire.h"
#include "base/mailbox_wire.h"
#include "runtime/events/eventhandler_services.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace tarn::base;

// The steps are declared first because they install one another as function pointers. A master's
// frame runs send_start, then send_fragment until the last fragment, then receive_timestamp if a
// stamp was requested. A single-packet request runs send_start, send_request, receive_response. A
// slave's frame runs receive_start, receive_fragment and, for a time request, send_timestamp. The
// record's send and receive pointers are the whole state machine, and a null pointer means that
// nothing is expected in that direction.
TARN_RESULT send_start(TARN_ENV*, TARN_EOE_TRANSFER*, std::uint8_t*, std::uint32_t, std::uint32_t*);
TARN_RESULT send_fragment(TARN_ENV*, TARN_EOE_TRANSFER*, std::uint8_t*, std::uint32_t,
                          std::uint32_t*);
TARN_RESULT send_request(TARN_ENV*, TARN_EOE_TRANSFER*, std::uint8_t*, std::uint32_t,
                         std::uint32_t*);
TARN_RESULT send_timestamp(TARN_ENV*, TARN_EOE_TRANSFER*, std::uint8_t*, std::uint32_t,
                           std::uint32_t*);
TARN_RESULT receive_timestamp(TARN_ENV*, TARN_EOE_TRANSFER*, const std::uint8_t*, std::uint32_t);
TARN_RESULT receive_response(TARN_ENV*, TARN_EOE_TRANSFER*, const std::uint8_t*, std::uint32_t);
TARN_RESULT receive_start(TARN_ENV*, TARN_EOE_TRANSFER*, const std::uint8_t*, std::uint32_t);
TARN_RESULT receive_fragment(TARN_ENV*, TARN_EOE_TRANSFER*, const std::uint8_t*, std::uint32_t);

// Puts the slave's station in the event's first parameter, so callers pass only the second and,
// where needed, the third. An io without a raise callback loses the events but changes no result.
void raise(TARN_ENV* env, const TARN_EOE_TRANSFER* t, std::uint32_t code, std::uint32_t p2,
           std::uint32_t p3 = 0)
{
    if (t->io->raise != nullptr) {
        t->io->raise(env, code, t->station, p2, p3);
    }
}

// Both steps are cleared before the io is told, so a later send or receive call on the record
// answers 2. The io's finish must leave the record and its exchange in place, because
// sync_exchange still reads both after the step has returned.
void finish(TARN_ENV* env, TARN_EOE_TRANSFER* t)
{
    t->send = nullptr;
    t->receive = nullptr;
    t->done = 1;
    t->io->finish(env, t);
}

// A packet of the expected type and frame number, at least minimum bytes long: 0; a packet too
// short for a header: 0x8636; another packet: 2 (ignored, the transfer waits on).
TARN_RESULT check_packet(TARN_ENV* env, const TARN_EOE_TRANSFER* t, const std::uint8_t* packet,
                         std::uint32_t length, std::uint8_t type, std::uint8_t frame,
                         std::uint32_t minimum)
{
    // This test comes first because the type and frame number below are read out of the header
    // bytes.
    if (length < EOE_HEADER_SIZE) {
        raise(env, t, TARN_EVT_EOE_TOO_SHORT, 0);
        return TARN_E_MBX_DATA_TOO_SHORT;
    }
    const std::uint8_t received_type = eoe_frame_type(packet);
    const std::uint8_t received_frame = eoe_frame_number(packet);
    // A packet of the right type and frame that is shorter than minimum also ends up in the event
    // below. A time-stamp packet of 6 bytes where 8 are needed is ignored with 2 and is not an
    // error.
    if (received_type == type && received_frame == frame && length >= minimum) {
        return TARN_S_OK;
    }
    // From the top byte down: received frame, expected frame, received type, expected type. A
    // stamp (type 1) of frame 4 while frame 3 is awaited gives 0x04030101.
    raise(env, t, TARN_EVT_EOE_UNEXPECTED,
          std::uint32_t{received_frame} << 24 | std::uint32_t{frame} << 16 |
              std::uint32_t{received_type} << 8 | type);
    return TARN_S_NO_MORE_ITEMS;
}

// ---- a request of the master ------------------------------------------------------------------

TARN_RESULT send_start(TARN_ENV* env, TARN_EOE_TRANSFER* t, std::uint8_t* packet,
                       std::uint32_t room, std::uint32_t* length)
{
    // The header goes into the record and not into the packet, because each later fragment's
    // header is built from it. On 2 this step stays installed and the header is asked for again.
    const TARN_RESULT read = t->io->read_request(env, t, t->header, EOE_HEADER_SIZE);
    if (read != TARN_S_OK) {
        return read;
    }
    // Kept in the record because receive_response derives the type it waits for from it.
    const std::uint8_t type = eoe_frame_type(t->header);
    t->frame_type = type;
    if (type == EOE_TYPE_FRAGMENT) {
        // The fragments: whole blocks per packet, the last one short (possibly empty).
        t->max_blocks = static_cast<std::uint8_t>((room - EOE_HEADER_SIZE) / EOE_BLOCK_SIZE);
        // A room of 68 gives 64 / 32 = 2 blocks, so 64 bytes; a room of 99 gives 95 / 32 = 2
        // blocks as well. The value must not be 0, since send_fragment recognises the end by
        // reading less than max_bytes, and no read is less than 0.
        t->max_bytes = std::uint32_t{t->max_blocks} * EOE_BLOCK_SIZE;
        // The bit is remembered here because it is cleared from the header just below;
        // send_fragment puts it back on the last fragment.
        t->time_appended = (eoe_flags(t->header) & EOE_TIME_APPENDED) != 0 ? 1 : 0;
        t->time_request = (eoe_flags(t->header) & EOE_TIME_REQUEST) != 0 ? 1 : 0;
        // For fragment 0 the offset field holds the size of the whole frame in blocks, as the
        // requester wrote it. It is passed on without being compared with the bytes that follow.
        t->total_blocks = eoe_offset(t->header);
        t->fragment = 0;
        t->blocks_done = 0;
        t->frame_number = eoe_frame_number(t->header);
        // Neither bit may show on a fragment that others follow. The time-request bit is left as
        // the requester set it.
        t->header[1] =
            static_cast<std::uint8_t>(t->header[1] & ~(EOE_LAST_FRAGMENT | EOE_TIME_APPENDED));
        eoe_set_fragment(t->header, 0, t->total_blocks, t->frame_number);
        // Installed before the call, because the header has now been consumed: if send_fragment
        // answers 2, the next call has to continue there and not read another header.
        t->send = send_fragment;
        return send_fragment(env, t, packet, room, length);
    }
    // Only request types pass. A response type coming from the requester falls through to the
    // event and 0x8635.
    if (type == EOE_TYPE_SET_IP_REQUEST || type == EOE_TYPE_SET_FILTER_REQUEST ||
        type == EOE_TYPE_GET_IP_REQUEST || type == EOE_TYPE_GET_FILTER_REQUEST) {
        t->send = send_request;
        return send_request(env, t, packet, room, length);
    }
    raise(env, t, TARN_EVT_EOE_INVALID_TYPE, type);
    return TARN_E_MBX_PROTOCOL_HEADER;
}

// The packet's room is ignored here: the fragment size was fixed by the room of the first call.
// Each later call must therefore offer at least that much, or the read would run past the packet.
TARN_RESULT send_fragment(TARN_ENV* env, TARN_EOE_TRANSFER* t, std::uint8_t* packet, std::uint32_t,
                          std::uint32_t* length)
{
    std::uint32_t n = 0;
    // The data are read straight into their place behind the header. On 2 nothing in the record
    // has changed yet, so the same fragment is tried again on the next call.
    const TARN_RESULT read =
        t->io->read_request_some(env, t, packet + EOE_HEADER_SIZE, t->max_bytes, &n);
    if (read != TARN_S_OK) {
        return read;
    }
    // Only a short read marks the end. A frame of 128 bytes in fragments of 64 therefore needs a
    // third, empty fragment, since the second one is still full.
    const bool last = n < t->max_bytes;
    if (last) {
        t->header[1] |= EOE_LAST_FRAGMENT;
        if (t->time_appended != 0) {
            t->header[1] |= EOE_TIME_APPENDED;
        }
    }
    // Fragment 0 keeps the total size that send_start wrote. Later fragments carry the number of
    // blocks sent before them, so this must run before blocks_done is advanced.
    if (t->fragment > 0) {
        eoe_set_fragment(t->header, t->fragment, t->blocks_done, t->frame_number);
    }
    t->fragment = static_cast<std::uint8_t>(t->fragment + 1);
    // The division is exact for a full fragment. A last fragment may leave a remainder, but no
    // later offset is built from the sum.
    t->blocks_done = static_cast<std::uint8_t>(t->blocks_done + n / EOE_BLOCK_SIZE);
    std::memcpy(packet, t->header, EOE_HEADER_SIZE);
    *length = n + EOE_HEADER_SIZE;
    if (!last) {
        return TARN_S_OK;
    }
    // With a time request the transfer stays open after its last fragment and only receives;
    // otherwise sending the last fragment completes it.
    t->send = nullptr;
    if (t->time_request != 0) {
        t->receive = receive_timestamp;
    } else {
        finish(env, t);
    }
    return TARN_S_OK;
}

TARN_RESULT receive_timestamp(TARN_ENV* env, TARN_EOE_TRANSFER* t, const std::uint8_t* packet,
                              std::uint32_t length)
{
    // The stamp must carry the number of the frame that was sent, and needs 4 header bytes plus 4
    // stamp bytes.
    const TARN_RESULT checked = check_packet(env, t, packet, length, EOE_TYPE_TIMESTAMP,
                                             t->frame_number, EOE_HEADER_SIZE + EOE_TIMESTAMP_SIZE);
    if (checked != TARN_S_OK) {
        return checked;
    }
    // A packet without the time-appended bit holds no valid stamp. It is reported and ignored, and
    // the step stays installed for a later one.
    if ((eoe_flags(packet) & EOE_TIME_APPENDED) == 0) {
        raise(env, t, TARN_EVT_EOE_NO_TIMESTAMP, t->frame_number);
        return TARN_S_NO_MORE_ITEMS;
    }
    // Only the stamp goes into the answer, without its header. If there is no room yet, the result
    // 9 leaves the step installed and the same packet can be offered again.
    const TARN_RESULT written =
        t->io->write_answer(env, t, packet + EOE_HEADER_SIZE, EOE_TIMESTAMP_SIZE);
    if (written != TARN_S_OK) {
        return written;
    }
    finish(env, t);
    return TARN_S_OK;
}

// One packet: the requester's header unchanged and what fits of its data.
TARN_RESULT send_request(TARN_ENV* env, TARN_EOE_TRANSFER* t, std::uint8_t* packet,
                         std::uint32_t room, std::uint32_t* length)
{
    std::uint32_t n = 0;
    // Here the data limit is the room itself and not whole blocks, because the request is not
    // fragmented. The subtraction relies on eoe_frame_send having refused rooms under 36.
    const TARN_RESULT read =
        t->io->read_request_some(env, t, packet + EOE_HEADER_SIZE, room - EOE_HEADER_SIZE, &n);
    if (read != TARN_S_OK) {
        return read;
    }
    std::memcpy(packet, t->header, EOE_HEADER_SIZE);
    *length = n + EOE_HEADER_SIZE;
    // Sending is over after this one packet; the transfer now waits for the slave's result.
    t->send = nullptr;
    t->receive = receive_response;
    return TARN_S_OK;
}

TARN_RESULT receive_response(TARN_ENV* env, TARN_EOE_TRANSFER* t, const std::uint8_t* packet,
                             std::uint32_t length)
{
    // A response's type is its request's type plus one: set IP parameter, type 2, is answered by
    // type 3. The frame number has to be 0.
    const TARN_RESULT checked = check_packet(
        env, t, packet, length, static_cast<std::uint8_t>(t->frame_type + 1), 0, EOE_HEADER_SIZE);
    if (checked != TARN_S_OK) {
        return checked;
    }
    const std::uint16_t result = eoe_result(packet);
    if (result != EOE_RESULT_SUCCESS) {
        raise(env, t, TARN_EVT_EOE_ABORTED, t->channel, result);
        // This must come before the write, since it drops the answer so far; the two result bytes
        // then become the error data. The step still returns 0, because the packet was handled and
        // the failure is reported through the request.
        t->io->fail_with_error_data(env, t);
        (void)t->io->write_answer(env, t, packet + 2, 2);
    }
    finish(env, t);
    return TARN_S_OK;
}

// ---- a frame of the slave ---------------------------------------------------------------------

TARN_RESULT receive_start(TARN_ENV* env, TARN_EOE_TRANSFER* t, const std::uint8_t* packet,
                          std::uint32_t length)
{
    // There is no expected type or frame number yet, so check_packet cannot be used: the first
    // packet itself sets what the later ones must match.
    if (length < EOE_HEADER_SIZE) {
        raise(env, t, TARN_EVT_EOE_TOO_SHORT, 0);
        return TARN_E_MBX_DATA_TOO_SHORT;
    }
    const std::uint8_t type = eoe_frame_type(packet);
    const std::uint8_t frame = eoe_frame_number(packet);
    const std::uint8_t fragment = eoe_fragment_number(packet);
    t->frame_type = type;
    // A reassembly can only begin at fragment 0, because only its offset field holds the frame's
    // size. This is tested before the type, so a packet wrong in both is reported for its fragment
    // number.
    if (fragment != 0) {
        raise(env, t, TARN_EVT_EOE_INVALID_FRAGMENT, std::uint32_t{fragment} << 24 | frame);
        return TARN_E_MBX_PROTOCOL_HEADER;
    }
    if (type != EOE_TYPE_FRAGMENT) {
        raise(env, t, TARN_EVT_EOE_INVALID_TYPE, type);
        return TARN_E_MBX_PROTOCOL_HEADER;
    }
    // Copied because the packet is gone by the time send_timestamp builds its answer from fragment
    // 0's header.
    std::memcpy(t->header, packet, EOE_HEADER_SIZE);
    t->total_blocks = eoe_offset(packet);
    t->blocks_done = 0;
    t->fragment = 0;
    t->received = 0;
    t->frame_number = frame;
    // The same packet is then handled as fragment 0. With the step installed first, a full answer
    // (9) lets the packet be offered again directly to receive_fragment, which still expects
    // number 0.
    t->receive = receive_fragment;
    return receive_fragment(env, t, packet, length);
}

// Reports, from the top byte down, the blocks found, the blocks announced and, lowest, the frame
// number. Four blocks where frame 1 announced three give 0x04030001. Only the low 8 bits of the
// count fit.
TARN_RESULT invalid_blocks(TARN_ENV* env, const TARN_EOE_TRANSFER* t, std::uint32_t blocks)
{
    raise(env, t, TARN_EVT_EOE_INVALID_BLOCKS,
          (blocks & 0xFF) << 24 | std::uint32_t{t->total_blocks} << 16 | t->frame_number);
    return TARN_E_MBX_LENGTH_INCONSISTENT;
}

TARN_RESULT receive_fragment(TARN_ENV* env, TARN_EOE_TRANSFER* t, const std::uint8_t* packet,
                             std::uint32_t length)
{
    // Packets of another frame or type are ignored with 2, so they do not disturb a reassembly in
    // progress.
    const TARN_RESULT checked =
        check_packet(env, t, packet, length, EOE_TYPE_FRAGMENT, t->frame_number, EOE_HEADER_SIZE);
    if (checked != TARN_S_OK) {
        return checked;
    }
    const std::uint8_t fragment = eoe_fragment_number(packet);
    // The number must be exactly the next one. A gap or a repeat cannot be mended, because the
    // answer is only ever appended to.
    if (fragment != t->fragment) {
        raise(env, t, TARN_EVT_EOE_INVALID_FRAGMENT,
              std::uint32_t{fragment} << 24 | std::uint32_t{t->fragment} << 16 | t->frame_number);
        return TARN_E_MBX_PROTOCOL_HEADER;
    }
    const bool last = (eoe_flags(packet) & EOE_LAST_FRAGMENT) != 0;
    // The time-appended bit counts only on the last fragment; on an earlier one, all bytes are
    // taken as frame data.
    const bool stamped = last && (eoe_flags(packet) & EOE_TIME_APPENDED) != 0;
    std::uint32_t data = length - EOE_HEADER_SIZE;
    if (stamped && data < EOE_TIMESTAMP_SIZE) {
        raise(env, t, TARN_EVT_EOE_TOO_SHORT, 0);
        return TARN_E_MBX_DATA_TOO_SHORT;
    }
    // The stamp is not part of the frame, so it must not count towards the announced size.
    if (stamped) {
        data -= EOE_TIMESTAMP_SIZE;
    }
    // A later fragment's offset is where its data go: the data received so far. Data beyond the
    // size fragment 0 announced, or beyond the longest frame, are refused before they are kept.
    if (fragment > 0 && eoe_offset(packet) != t->blocks_done) {
        return invalid_blocks(env, t, eoe_offset(packet));
    }
    const std::uint32_t received = t->received + data;
    // With 63 blocks announced the product is 2016, so the longest frame, 1514, is the limit. With
    // 2 blocks announced the limit is 64.
    const std::uint32_t limit =
        std::min(std::uint32_t{t->total_blocks} * EOE_BLOCK_SIZE, std::uint32_t{EOE_FRAME_MAX});
    if (received > limit) {
        return invalid_blocks(env, t, eoe_blocks(received));
    }
    // Fragment 0 goes whole, header and time stamp included; later fragments without their
    // header, and without the time stamp of a frame of several fragments.
    const TARN_RESULT written = fragment == 0
                                    ? t->io->write_answer(env, t, packet, length)
                                    : t->io->write_answer(env, t, packet + EOE_HEADER_SIZE, data);
    // The counters move only after the write has succeeded. Had they moved earlier, a packet
    // offered again after 9 would fail as a repeated fragment.
    if (written != TARN_S_OK) {
        return written;
    }
    t->received = received;
    if (!last) {
        t->fragment = static_cast<std::uint8_t>(t->fragment + 1);
        t->blocks_done = static_cast<std::uint8_t>(t->blocks_done + eoe_blocks(data));
        return TARN_S_OK;
    }
    // Too much data was refused above, so this catches a size announced too large: 64 bytes in a
    // last fragment make 2 blocks, which disagrees with an announced 5.
    const std::uint32_t blocks = t->blocks_done + eoe_blocks(data);
    if (blocks != t->total_blocks) {
        return invalid_blocks(env, t, blocks);
    }
    // The frame is complete, but the exchange stays open until send_timestamp has answered.
    // Clearing the receive step keeps further packets out in the meantime.
    if ((eoe_flags(packet) & EOE_TIME_REQUEST) != 0) {
        t->receive = nullptr;
        t->send = send_timestamp;
        return TARN_S_OK;
    }
    finish(env, t);
    return TARN_S_OK;
}

// The answer to a time request: fragment 0's header as a time-stamp response with a zero stamp.
TARN_RESULT send_timestamp(TARN_ENV* env, TARN_EOE_TRANSFER* t, std::uint8_t* packet,
                           std::uint32_t room, std::uint32_t* length)
{
    // Needs 8 bytes. On refusal the step stays installed and the record is unchanged.
    if (room < EOE_HEADER_SIZE + EOE_TIMESTAMP_SIZE) {
        return TARN_E_MBX_LENGTH_INCONSISTENT;
    }
    std::memcpy(packet, t->header, EOE_HEADER_SIZE);
    // The port is taken over from fragment 0. The last-fragment and time-request bits belonged to
    // the slave's frame and are removed, while time-appended announces the stamp that follows.
    eoe_set_type_port(packet, EOE_TYPE_TIMESTAMP, eoe_port(t->header));
    packet[1] = static_cast<std::uint8_t>((packet[1] & ~(EOE_LAST_FRAGMENT | EOE_TIME_REQUEST)) |
                                          EOE_TIME_APPENDED);
    eoe_set_fragment(packet, 0, 0, t->frame_number);
    std::memset(packet + EOE_HEADER_SIZE, 0, EOE_TIMESTAMP_SIZE);
    *length = EOE_HEADER_SIZE + EOE_TIMESTAMP_SIZE;
    finish(env, t);
    return TARN_S_OK;
}

// ---- the io of a mailbox exchange -------------------------------------------------------------

TARN_MAILBOX_EXCHANGE* exchange_of(const TARN_EOE_TRANSFER* t)
{
    // Valid only for a record started with eoe_stream_io and the exchange as its io context.
    return static_cast<TARN_MAILBOX_EXCHANGE*>(t->io_context);
}

TARN_RESULT stream_read_request(TARN_ENV* env, TARN_EOE_TRANSFER* t, std::uint8_t* data,
                                std::uint32_t n)
{
    std::uint32_t available = 0;
    const TARN_RESULT result = mailbox_exchange_read(env, exchange_of(t), data, n, &available);
    if (result == TARN_E_MBX_DATA_TOO_SHORT) {
        // Calls the io directly because the raise helper would pass the bare station as first
        // parameter; this event also carries the mailbox type in the upper half. The bytes wanted
        // and the bytes found follow.
        t->io->raise(env, TARN_EVT_EOE_MAILBOX_DATA_SHORT,
                     std::uint32_t{MAILBOX_TYPE_EOE} << 16 | t->station, n, available);
    }
    return result;
}

// No event here: running out of data is how send_fragment recognises the last fragment.
TARN_RESULT stream_read_request_some(TARN_ENV* env, TARN_EOE_TRANSFER* t, std::uint8_t* data,
                                     std::uint32_t n, std::uint32_t* count)
{
    return mailbox_exchange_read_some(env, exchange_of(t), data, n, count);
}

TARN_RESULT stream_write_answer(TARN_ENV* env, TARN_EOE_TRANSFER* t, const std::uint8_t* data,
                                std::uint32_t n)
{
    return mailbox_exchange_write_answer(env, exchange_of(t), data, n);
}

void stream_fail_with_error_data(TARN_ENV* env, TARN_EOE_TRANSFER* t)
{
    mailbox_exchange_fail_with_error_data(env, exchange_of(t));
}

void stream_finish(TARN_ENV* env, TARN_EOE_TRANSFER* t)
{
    mailbox_exchange_complete(env, exchange_of(t));
}

void stream_raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2,
                  std::uint32_t p3)
{
    (void)service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

// The exchange runs the record's steps while it has them.
void sync_exchange(TARN_MAILBOX_EXCHANGE* exchange, const TARN_EOE_TRANSFER* t)
{
    // Once finishing has marked the exchange done, its operations are left untouched.
    if (exchange->done != 0) {
        return;
    }
    // The exchange's operations mirror the record's steps. After a single-packet request has gone
    // out, fill is null and receive is set, so the exchange no longer asks for packets to send and
    // waits only for the response.
    exchange->fill = t->send != nullptr ? eoe_exchange_fill : nullptr;
    exchange->receive = t->receive != nullptr ? eoe_exchange_receive : nullptr;
}

} // namespace

// Clears the whole record, so no counter or flag of an earlier transfer remains. The io and its
// context are kept as pointers and must outlive the transfer.
void eoe_frame_start(TARN_EOE_TRANSFER* transfer, const TARN_EOE_TRANSFER_IO* io, void* io_context,
                     std::uint16_t station, std::uint8_t channel, std::uint32_t direction)
{
    std::memset(transfer, 0, sizeof(*transfer));
    transfer->io = io;
    transfer->io_context = io_context;
    transfer->station = station;
    transfer->channel = channel;
    if (direction == TARN_MAILBOX_FROM_MASTER) {
        transfer->send = send_start;
    } else {
        transfer->receive = receive_start;
    }
}

// The answer 2 means either that no send step is installed or that the step waits for more request
// bytes. On a stream the two differ in the exchange's fill operation, which sync_exchange removes
// in the first case. The room is checked here once, so the steps can subtract the header size
// without wrapping.
TARN_RESULT eoe_frame_send(TARN_ENV* env, TARN_EOE_TRANSFER* transfer, std::uint8_t* packet,
                           std::uint32_t room, std::uint32_t* length)
{
    if (transfer->send == nullptr) {
        return TARN_S_NO_MORE_ITEMS;
    }
    // A fragment carries at least one block: a mailbox too small for that cannot carry EoE.
    if (room < EOE_HEADER_SIZE + EOE_BLOCK_SIZE) {
        return TARN_E_MBX_LENGTH_INCONSISTENT;
    }
    return transfer->send(env, transfer, packet, room, length);
}

// The length is not checked here; receive_start and check_packet each test it before they read the
// header.
TARN_RESULT eoe_frame_receive(TARN_ENV* env, TARN_EOE_TRANSFER* transfer,
                              const std::uint8_t* packet, std::uint32_t length)
{
    if (transfer->receive == nullptr) {
        return TARN_S_NO_MORE_ITEMS;
    }
    return transfer->receive(env, transfer, packet, length);
}

// The entries are positional and must keep the order of the fields in TARN_EOE_TRANSFER_IO.
const TARN_EOE_TRANSFER_IO eoe_stream_io = {
    stream_read_request, stream_read_request_some,
    stream_write_answer, stream_fail_with_error_data,
    stream_finish,       stream_raise,
};

// The exchange's context must be the record, and the record's io context the same exchange: this
// function follows the first link, the stream callbacks the second.
TARN_RESULT eoe_exchange_fill(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange, std::uint8_t* buffer,
                              std::uint32_t capacity, std::uint32_t* length)
{
    auto* t = static_cast<TARN_EOE_TRANSFER*>(exchange->context);
    const TARN_RESULT result = eoe_frame_send(env, t, buffer, capacity, length);
    // Done after every call and whatever the result, because the step may have replaced or cleared
    // itself.
    sync_exchange(exchange, t);
    return result;
}

TARN_RESULT eoe_exchange_receive(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                                 const std::uint8_t* data, std::uint32_t, std::uint32_t length)
{
    auto* t = static_cast<TARN_EOE_TRANSFER*>(exchange->context);
    const TARN_RESULT result = eoe_frame_receive(env, t, data, length);
    sync_exchange(exchange, t);
    return result;
}
