// The FoE transfer engine (see foe_engine.h): the send and receive steps of one transfer.
//
// Every step installs its successor before it returns. A send step that finds too few request
// bytes answers 2 and stays installed, so the next call resumes where it stopped. A receive step
// that cannot write its answer yet (9) changes nothing, so that the packet may be offered again.
#include "protocols/foe/foe_engine.h"

#include "base/byteorder.h"
#include "base/mailbox_wire.h"
#include "runtime/events/eventhandler_services.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace tarn::base;

// The mailbox module's event of a request whose data end before what the engine needs.
constexpr std::uint32_t kEventDataShort = 0x101F000F;

// The steps name each other in a cycle, so they are declared before the first body. A read runs
// start, request, then data received and acknowledge in turn, then end. A write runs start,
// request, acknowledge received, then data and acknowledge received in turn, and finishes in the
// latter.
TARN_RESULT step_start(TARN_ENV*, TARN_FOE_TRANSFER*, std::uint8_t*, std::uint32_t, std::uint32_t*);
TARN_RESULT step_request(TARN_ENV*, TARN_FOE_TRANSFER*, std::uint8_t*, std::uint32_t,
                         std::uint32_t*);
TARN_RESULT step_data_received(TARN_ENV*, TARN_FOE_TRANSFER*, const std::uint8_t*, std::uint32_t,
                               std::uint32_t);
TARN_RESULT step_ack(TARN_ENV*, TARN_FOE_TRANSFER*, std::uint8_t*, std::uint32_t, std::uint32_t*);
TARN_RESULT step_ack_received(TARN_ENV*, TARN_FOE_TRANSFER*, const std::uint8_t*, std::uint32_t,
                              std::uint32_t);
TARN_RESULT step_data(TARN_ENV*, TARN_FOE_TRANSFER*, std::uint8_t*, std::uint32_t, std::uint32_t*);
TARN_RESULT step_end(TARN_ENV*, TARN_FOE_TRANSFER*, std::uint8_t*, std::uint32_t, std::uint32_t*);

// The first event parameter is the slave's station address; the callers choose only the second and
// third. An io without a raise function drops the event.
void raise(TARN_ENV* env, const TARN_FOE_TRANSFER* t, std::uint32_t code, std::uint32_t p2,
           std::uint32_t p3 = 0)
{
    if (t->io->raise != nullptr) {
        t->io->raise(env, code, t->slave, p2, p3);
    }
}

// Both steps go before the io is told, so a later send or receive call answers 2 and cannot run a
// step on an ended transfer.
void finish(TARN_ENV* env, TARN_FOE_TRANSFER* t)
{
    t->send = nullptr;
    t->receive = nullptr;
    t->done = 1;
    t->io->finish(env, t);
}

// This overwrites the opcode and password of the request. That is allowed only once the slave has
// answered the request, because a busy answer before that makes step_request copy the same header
// again.
void set_header(TARN_FOE_TRANSFER* t, std::uint8_t opcode, std::uint32_t number)
{
    t->header[0] = opcode;
    t->header[1] = 0;
    store_u32(t->header + 2, number);
}

// Progress was made: the time-out counts from now again.
void progressed(TARN_FOE_TRANSFER* t)
{
    t->ends_at = 0;
}

// The deadline is armed lazily, by the first call that finds it at 0. With the clock at 5000 and a
// time-out of 1000 it becomes 6000; a call at 6000 still runs its step, one at 6001 ends the
// transfer.
bool timed_out(TARN_ENV* env, TARN_FOE_TRANSFER* t)
{
    if (t->io->clock == nullptr) {
        return false;
    }
    std::uint64_t timeout = 0;
    const std::uint64_t now = t->io->clock(env, t, &timeout);
    // An unknown time must not arm the deadline, and a time-out of all ones would overflow the sum
    // below.
    if (now == 0 || timeout == 0 || timeout == ~std::uint64_t{0}) {
        return false;
    }
    if (t->ends_at == 0) {
        t->ends_at = now + timeout;
        return false;
    }
    return now > t->ends_at;
}

// A. The request's FoE header: its opcode says read or write.
TARN_RESULT step_start(TARN_ENV* env, TARN_FOE_TRANSFER* t, std::uint8_t* packet,
                       std::uint32_t room, std::uint32_t* length)
{
    // All six bytes are taken or none, so a 2 here leaves the stream untouched and this step
    // simply runs again.
    const TARN_RESULT result = t->io->read_request(env, t, t->header, FOE_HEADER_SIZE);
    if (result != TARN_S_OK) {
        return result;
    }
    const std::uint8_t opcode = t->header[0];
    if (opcode != FOE_OPCODE_READ && opcode != FOE_OPCODE_WRITE) {
        raise(env, t, TARN_EVT_FOE_WRONG_OPCODE, opcode);
        return TARN_E_MBX_PROTOCOL_HEADER;
    }
    t->request_opcode = opcode;
    t->resend = step_request;
    // Installed before the call below: the header has been taken from the stream by now, so when
    // step_request answers 2 the next call must continue there and not read a second header.
    t->send = step_request;
    return step_request(env, t, packet, room, length);
}

// B. The read or write request: header and file name, the name looked at, not taken. The name
// runs up to its NUL; request data that end without one end the name.
TARN_RESULT step_request(TARN_ENV* env, TARN_FOE_TRANSFER* t, std::uint8_t* packet,
                         std::uint32_t room, std::uint32_t* length)
{
    // Cannot wrap and is at least 1, since foe_engine_send refuses a room that does not exceed the
    // header.
    const std::uint32_t limit = room - FOE_HEADER_SIZE;
    std::uint8_t* name = packet + FOE_HEADER_SIZE;
    std::uint32_t count = 0;
    // The name is copied straight to its place in the packet; the header goes in front of it once
    // the length is known good.
    const TARN_RESULT result = t->io->peek_request_some(env, t, name, limit, &count);
    if (TARN_FAILED(result)) {
        return result;
    }
    // A NUL that was found is enough even when the result is 2: the bytes still to come are then
    // file data of a write, not part of the name.
    const void* nul = count == 0 ? nullptr : std::memchr(name, 0, count);
    if (nul == nullptr && result == TARN_S_NO_MORE_ITEMS) {
        return TARN_S_NO_MORE_ITEMS; // the caller has not written the whole name yet
    }
    // The length on the wire counts the NUL, whether found or added. "a.bin" with its NUL gives 6;
    // the same five bytes from a request that ended there give count 5 and also 6.
    const std::uint32_t name_length =
        nul != nullptr
            ? static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(nul) - name) + 1
            : count + 1;
    // A name that fills the limit without a NUL has count equal to limit and so a length of limit
    // + 1. Refusing it here also keeps the NUL written below inside the packet.
    if (name_length > limit) {
        raise(env, t, TARN_EVT_FOE_NAME_TOO_LONG, name_length);
        return TARN_E_MBX_LENGTH_INCONSISTENT;
    }
    if (nul == nullptr) {
        name[count] = 0;
    }
    std::memcpy(packet, t->header, FOE_HEADER_SIZE);
    // Counts only bytes that are in the stream, so an added NUL is left out: 5 for the
    // unterminated "a.bin", though 6 were sent. The acknowledge of a write request takes this
    // many; a read never takes its name.
    t->payload_length = nul != nullptr ? name_length : count;
    *length = FOE_HEADER_SIZE + name_length;
    t->send = nullptr;
    // The packet number is still 0 here, so a read awaits data packet 1 and a write awaits
    // acknowledge 0.
    t->receive = t->request_opcode == FOE_OPCODE_READ ? step_data_received : step_ack_received;
    return TARN_S_OK;
}

// K. The check of every answer: 0 the awaited opcode; 7 busy (the last packet goes again); an
// error otherwise (0x8621 for an error packet, which the transfer then has as its error data).
TARN_RESULT check(TARN_ENV* env, TARN_FOE_TRANSFER* t, const std::uint8_t* packet,
                  std::uint32_t length, std::uint8_t awaited)
{
    // Later reads of the number or error code at offset 2 rely on this check, as they need all six
    // header bytes.
    if (length < FOE_HEADER_SIZE) {
        raise(env, t, TARN_EVT_FOE_TOO_SHORT, 0);
        return TARN_E_MBX_DATA_TOO_SHORT;
    }
    const std::uint8_t opcode = packet[0];
    if (opcode == awaited) {
        return TARN_S_OK;
    }
    if (opcode == FOE_OPCODE_BUSY) {
        raise(env, t, TARN_EVT_FOE_BUSY, 0);
        // The step builds the packet anew rather than keeping a copy. That gives the same bytes
        // because neither the packet number nor the stream's read position has moved. The deadline
        // is not reset, since busy is no progress.
        t->send = t->resend;
        t->receive = nullptr;
        return TARN_S_PENDING;
    }
    if (opcode == FOE_OPCODE_ERROR) {
        const std::uint32_t code = load_u32(packet + 2);
        raise(env, t, TARN_EVT_FOE_ERROR_PACKET, 0, code);
        if (t->done == 0) {
            // The order matters: failing drops the answer so far, the code written next becomes
            // the error data, and finish then closes the stream. Writing the code first would lose
            // it.
            t->io->fail_with_error_data(env, t);
            std::uint8_t bytes[4];
            store_u32(bytes, code);
            (void)t->io->write_answer(env, t, bytes, sizeof(bytes));
            finish(env, t);
        }
        return TARN_E_MBX_ERROR_DATA;
    }
    // The awaited opcode is in the low byte and the received one above it: data awaited and
    // acknowledge received gives 0x0403.
    raise(env, t, TARN_EVT_FOE_UNEXPECTED_OPCODE,
          std::uint32_t{awaited} | std::uint32_t{opcode} << 8);
    return TARN_E_MBX_PROTOCOL_HEADER;
}

TARN_RESULT wrong_number(TARN_ENV* env, TARN_FOE_TRANSFER* t, std::uint32_t expected,
                         std::uint32_t received)
{
    // Only the low byte of each number fits the event: expected 0x101 and received 0x102 gives
    // 0x0201. Numbers that differ only in higher bytes look equal in it.
    raise(env, t, TARN_EVT_FOE_WRONG_NUMBER, (expected & 0xFF) | (received & 0xFF) << 8);
    return TARN_E_MBX_PROTOCOL_HEADER;
}

// C. A data packet of a read.
TARN_RESULT step_data_received(TARN_ENV* env, TARN_FOE_TRANSFER* t, const std::uint8_t* packet,
                               std::uint32_t capacity, std::uint32_t length)
{
    const TARN_RESULT checked = check(env, t, packet, length, FOE_OPCODE_DATA);
    if (checked != TARN_S_OK) {
        return checked;
    }
    const std::uint32_t number = load_u32(packet + 2);
    // Only the direct successor is taken, so a repeated data packet is refused like a skipped one.
    if (number != t->packet_number + 1) {
        return wrong_number(env, t, t->packet_number + 1, number);
    }
    const std::uint32_t data = length - FOE_HEADER_SIZE;
    if (data != 0) {
        // Written before the record changes: on 9 the packet number stays, so the same packet
        // passes the number check when it is offered again. Waiting for room counts towards the
        // time-out, as progress is noted only afterwards.
        const TARN_RESULT written = t->io->write_answer(env, t, packet + FOE_HEADER_SIZE, data);
        if (written != TARN_S_OK) {
            return written;
        }
    }
    // A packet that fills the mailbox means that more follow. With a capacity of 128 a full packet
    // holds 122 data bytes, so a file of 244 bytes takes two full packets and a third with the
    // header alone, which is why no data is accepted above.
    t->last = length < capacity ? 1 : 0;
    t->packet_number = number;
    t->payload_length = data;
    progressed(t);
    t->receive = nullptr;
    t->send = step_ack;
    return TARN_S_OK;
}

// D. The acknowledge of the data packet received.
TARN_RESULT step_ack(TARN_ENV*, TARN_FOE_TRANSFER* t, std::uint8_t* packet, std::uint32_t,
                     std::uint32_t* length)
{
    set_header(t, FOE_OPCODE_ACK, t->packet_number);
    std::memcpy(packet, t->header, FOE_HEADER_SIZE);
    *length = FOE_HEADER_SIZE;
    // The transfer cannot finish here, because this acknowledge still has to go out. step_end does
    // it on the next send call and sends nothing itself.
    if (t->last != 0) {
        t->send = step_end;
        t->receive = nullptr;
    } else {
        t->resend = step_ack;
        t->send = nullptr;
        t->receive = step_data_received;
    }
    return TARN_S_OK;
}

// E. The acknowledge of a write request or data packet.
TARN_RESULT step_ack_received(TARN_ENV* env, TARN_FOE_TRANSFER* t, const std::uint8_t* packet,
                              std::uint32_t, std::uint32_t length)
{
    const TARN_RESULT checked = check(env, t, packet, length, FOE_OPCODE_ACK);
    if (checked != TARN_S_OK) {
        return checked;
    }
    const std::uint32_t number = load_u32(packet + 2);
    // The number must be that of the packet in flight: 0 for the write request, then 1, 2 and so
    // on for the data.
    if (number != t->packet_number) {
        return wrong_number(env, t, t->packet_number, number);
    }
    // Only now do the name or the data leave the stream; until this point a busy answer may need
    // them again.
    if (t->done == 0 && t->payload_length != 0) {
        t->io->consume(env, t, t->payload_length);
    }
    t->payload_length = 0;
    progressed(t);
    // Acknowledge 0 answers the request and never ends the transfer, so even an empty file is sent
    // as data packet 1 with the header alone.
    if (t->packet_number != 0 && t->last != 0) {
        finish(env, t);
        return TARN_S_OK;
    }
    ++t->packet_number;
    t->receive = nullptr;
    t->send = step_data;
    return TARN_S_OK;
}

// F. A data packet of a write: the data looked at, taken with their acknowledge.
TARN_RESULT step_data(TARN_ENV* env, TARN_FOE_TRANSFER* t, std::uint8_t* packet, std::uint32_t room,
                      std::uint32_t* length)
{
    const std::uint32_t limit = room - FOE_HEADER_SIZE;
    std::uint32_t count = 0;
    const TARN_RESULT result =
        t->io->peek_request_some(env, t, packet + FOE_HEADER_SIZE, limit, &count);
    // A part-filled packet must not go out while more data may come, since the slave would take
    // the short packet as the end of the file. The step waits for a full packet or the end of the
    // request.
    if (result != TARN_S_OK) {
        return result; // 2: the caller has not streamed enough data yet
    }
    set_header(t, FOE_OPCODE_DATA, t->packet_number);
    std::memcpy(packet, t->header, FOE_HEADER_SIZE);
    t->payload_length = count;
    // With a room of 128, a file of 300 bytes goes out as 122, 122 and 56 data bytes, and the
    // third packet, 62 bytes long, is the last. A file of 244 bytes needs an empty third packet.
    t->last = FOE_HEADER_SIZE + count < room ? 1 : 0;
    *length = FOE_HEADER_SIZE + count;
    t->resend = step_data;
    t->send = nullptr;
    t->receive = step_ack_received;
    return TARN_S_OK;
}

// G. After the last acknowledge of a read.
TARN_RESULT step_end(TARN_ENV* env, TARN_FOE_TRANSFER* t, std::uint8_t*, std::uint32_t,
                     std::uint32_t*)
{
    finish(env, t);
    return TARN_S_NO_MORE_ITEMS;
}

// ---- the io of a mailbox exchange -------------------------------------------------------------

TARN_MAILBOX_EXCHANGE* exchange_of(const TARN_FOE_TRANSFER* t)
{
    // Holds only for a record started with an exchange as its io context, as foe_stream_io
    // requires.
    return static_cast<TARN_MAILBOX_EXCHANGE*>(t->io_context);
}

// The requester has written its last byte (or is gone).
bool request_ended(const TARN_MAILBOX_STREAM_END* end)
{
    return end->peer == nullptr || end->peer->closed != 0 || end->peer->active == 0;
}

TARN_RESULT stream_read_request(TARN_ENV* env, TARN_FOE_TRANSFER* t, std::uint8_t* data,
                                std::uint32_t n)
{
    TARN_MAILBOX_STREAM_END* end = exchange_of(t)->end;
    const std::uint32_t available = mailbox_stream_available(end);
    if (available < n) {
        // A failed requester is reported with its own error before the short-data case, which is
        // meant for a request that ended normally.
        if (end->peer != nullptr && TARN_FAILED(end->peer->result)) {
            return end->peer->result;
        }
        if (!request_ended(end)) {
            return TARN_S_NO_MORE_ITEMS;
        }
        // Called directly and not through the helper above, because this event carries the mailbox
        // type in the upper half of its first parameter and the slave in the lower half.
        if (t->io->raise != nullptr) {
            t->io->raise(env, kEventDataShort, std::uint32_t{MAILBOX_TYPE_FOE} << 16 | t->slave, n,
                         available);
        }
        return TARN_E_MBX_DATA_TOO_SHORT;
    }
    std::uint32_t read = 0;
    const TARN_RESULT result = mailbox_stream_read(env, end, data, n, &read);
    return TARN_FAILED(result) ? result : TARN_S_OK;
}

TARN_RESULT stream_peek_request_some(TARN_ENV*, TARN_FOE_TRANSFER* t, std::uint8_t* data,
                                     std::uint32_t n, std::uint32_t* count)
{
    TARN_MAILBOX_STREAM_END* end = exchange_of(t)->end;
    *count = 0;
    if (end->peer != nullptr && TARN_FAILED(end->peer->result)) {
        return end->peer->result;
    }
    // The ring is read directly, since mailbox_stream_read would move the read position. The index
    // wraps for each byte: with a capacity of 1024 and a read count of 1022, four bytes come from
    // 1022, 1023, 0 and 1.
    const TARN_MAILBOX_RING* ring = end->receive_ring;
    const std::uint32_t available = mailbox_stream_available(end);
    const std::uint32_t wanted = std::min(available, n);
    for (std::uint32_t i = 0; i < wanted; ++i) {
        data[i] = ring->data[(ring->read_count + i) % ring->capacity];
    }
    *count = wanted;
    return available < n && !request_ended(end) ? TARN_S_NO_MORE_ITEMS : TARN_S_OK;
}

void stream_consume(TARN_ENV* env, TARN_FOE_TRANSFER* t, std::uint32_t n)
{
    TARN_MAILBOX_STREAM_END* end = exchange_of(t)->end;
    // The bytes were sent already and are read only to be discarded, in pieces: 600 bytes go as
    // 256, 256 and 88. Both ends are checked before each piece, and a read that yields nothing
    // ends the loop, which would otherwise spin.
    std::uint8_t scratch[256];
    while (n != 0 && end != nullptr && end->result == TARN_S_OK && end->peer != nullptr &&
           end->peer->result == TARN_S_OK) {
        std::uint32_t read = 0;
        (void)mailbox_stream_read(env, end, scratch, std::min<std::uint32_t>(n, sizeof(scratch)),
                                  &read);
        if (read == 0) {
            break;
        }
        n -= read;
    }
}

TARN_RESULT stream_write_answer(TARN_ENV* env, TARN_FOE_TRANSFER* t, const std::uint8_t* data,
                                std::uint32_t n)
{
    TARN_MAILBOX_STREAM_END* end = exchange_of(t)->end;
    // Room for the whole packet is required first. A part written now would be in the answer twice
    // when the packet is offered again.
    if (mailbox_stream_room(end) < n) {
        return TARN_S_TRY_AGAIN;
    }
    std::uint32_t written = 0;
    const TARN_RESULT result = mailbox_stream_write(env, end, data, n, &written);
    return TARN_FAILED(result) ? result : TARN_S_OK;
}

void stream_fail_with_error_data(TARN_ENV* env, TARN_FOE_TRANSFER* t)
{
    (void)mailbox_stream_fail(env, exchange_of(t)->end, TARN_E_MBX_ERROR_DATA);
}

// The exchange finishes with 0 even after an error packet; that error is already on the stream
// through stream_fail_with_error_data.
void stream_finish(TARN_ENV* env, TARN_FOE_TRANSFER* t)
{
    TARN_MAILBOX_EXCHANGE* exchange = exchange_of(t);
    if (exchange->end != nullptr && exchange->end->closed == 0) {
        (void)mailbox_stream_close(env, exchange->end);
    }
    mailbox_exchange_finish(env, exchange, TARN_S_OK);
}

void stream_raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2,
                  std::uint32_t p3)
{
    (void)service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

std::uint64_t stream_clock(TARN_ENV*, TARN_FOE_TRANSFER* t, std::uint64_t* timeout)
{
    const TARN_MAILBOX_STREAM_END* end = exchange_of(t)->end;
    // Without a router there is no time to read; the 0 makes timed_out leave the deadline alone.
    if (end == nullptr || end->stream == nullptr || end->stream->router == nullptr) {
        *timeout = 0;
        return 0;
    }
    *timeout = end->stream->timeout;
    return end->stream->router->current_time;
}

// Gives the exchange a fill or receive function exactly where the record has a send or receive
// step, so a change of direction in the engine reaches the mailbox. An exchange that is done keeps
// what it has.
void sync_exchange(TARN_MAILBOX_EXCHANGE* exchange, const TARN_FOE_TRANSFER* t)
{
    if (exchange->done != 0) {
        return;
    }
    exchange->fill = t->send != nullptr ? foe_exchange_fill : nullptr;
    exchange->receive = t->receive != nullptr ? foe_exchange_receive : nullptr;
}

} // namespace

void foe_engine_start(TARN_FOE_TRANSFER* transfer, const TARN_FOE_TRANSFER_IO* io, void* io_context,
                      std::uint16_t slave)
{
    // The zeroes are the starting state: packet number 0, not last, not done, deadline not armed.
    // The io and its context are kept as pointers, so both must outlive the transfer.
    std::memset(transfer, 0, sizeof(*transfer));
    transfer->io = io;
    transfer->io_context = io_context;
    transfer->slave = slave;
    transfer->send = step_start;
}

TARN_RESULT foe_engine_send(TARN_ENV* env, TARN_FOE_TRANSFER* transfer, std::uint8_t* packet,
                            std::uint32_t room, std::uint32_t* length)
{
    if (transfer->send == nullptr) {
        return TARN_S_NO_MORE_ITEMS;
    }
    // Checked before the step, so the step that makes progress clears the deadline and the call
    // after it arms a new one.
    if (timed_out(env, transfer)) {
        return TARN_E_CALL_TIMEOUT;
    }
    // Every packet carries the FoE header and room for one byte of name or data.
    if (room <= FOE_HEADER_SIZE) {
        return TARN_E_MBX_LENGTH_INCONSISTENT;
    }
    return transfer->send(env, transfer, packet, room, length);
}

TARN_RESULT foe_engine_receive(TARN_ENV* env, TARN_FOE_TRANSFER* transfer,
                               const std::uint8_t* packet, std::uint32_t capacity,
                               std::uint32_t length)
{
    if (transfer->receive == nullptr) {
        return TARN_S_NO_MORE_ITEMS;
    }
    if (timed_out(env, transfer)) {
        return TARN_E_CALL_TIMEOUT;
    }
    // The capacity must be the full protocol size of the mailbox and not the length received,
    // because step_data_received finds the last packet by comparing the two.
    return transfer->receive(env, transfer, packet, capacity, length);
}

// The entries are positional and must keep the order of the fields in TARN_FOE_TRANSFER_IO.
const TARN_FOE_TRANSFER_IO foe_stream_io = {
    stream_read_request,
    stream_peek_request_some,
    stream_consume,
    stream_write_answer,
    stream_fail_with_error_data,
    stream_finish,
    stream_raise,
    stream_clock,
};

TARN_RESULT foe_exchange_fill(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange, std::uint8_t* buffer,
                              std::uint32_t capacity, std::uint32_t* length)
{
    auto* t = static_cast<TARN_FOE_TRANSFER*>(exchange->context);
    const TARN_RESULT result = foe_engine_send(env, t, buffer, capacity, length);
    // Runs whatever the result, as a step may have changed the direction or finished the transfer.
    // The record and the exchange are read here after a possible finish, so
    // mailbox_exchange_finish must leave both in place.
    sync_exchange(exchange, t);
    return result;
}

TARN_RESULT foe_exchange_receive(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                                 const std::uint8_t* data, std::uint32_t capacity,
                                 std::uint32_t length)
{
    auto* t = static_cast<TARN_FOE_TRANSFER*>(exchange->context);
    const TARN_RESULT result = foe_engine_receive(env, t, data, capacity, length);
    // Needed for a busy answer too: it returns 7, yet it has replaced the receive step by a send
    // step, and the fill function must be there for the packet to go again.
    sync_exchange(exchange, t);
    return result;
}
