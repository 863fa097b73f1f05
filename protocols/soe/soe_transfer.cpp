// The SoE transfer engine (see soe_transfer.h): the send and receive steps of one transfer.
//
// Every step installs its successor before it returns. A send step that finds too few request
// bytes answers 2 and stays installed, so that the next call resumes where it stopped; the
// counters change only when a read succeeded. A receive step that drops a packet (2) or cannot
// write its answer yet (9) changes nothing, so that the packet may be offered again.
#include "protocols/soe/soe_transfer.h"

#include "base/mailbox_wire.h"
#include "base/soe_wire.h"
#include "runtime/events/eventhandler_services.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace tarn::base;

// The steps are declared ahead because they install one another by address. A read runs
// send_start, send_read, receive_read_first, receive_read; a write runs send_start,
// send_write_start, then either send_fragment and send_last_fragment or send_streamed, and ends in
// receive_write. receive_unsolicited stands alone.
TARN_RESULT send_start(TARN_ENV*, TARN_SOE_TRANSFER*, std::uint8_t*, std::uint32_t, std::uint32_t*);
TARN_RESULT send_read(TARN_ENV*, TARN_SOE_TRANSFER*, std::uint8_t*, std::uint32_t, std::uint32_t*);
TARN_RESULT send_write_start(TARN_ENV*, TARN_SOE_TRANSFER*, std::uint8_t*, std::uint32_t,
                             std::uint32_t*);
TARN_RESULT send_fragment(TARN_ENV*, TARN_SOE_TRANSFER*, std::uint8_t*, std::uint32_t,
                          std::uint32_t*);
TARN_RESULT send_last_fragment(TARN_ENV*, TARN_SOE_TRANSFER*, std::uint8_t*, std::uint32_t,
                               std::uint32_t*);
TARN_RESULT send_streamed(TARN_ENV*, TARN_SOE_TRANSFER*, std::uint8_t*, std::uint32_t,
                          std::uint32_t*);
TARN_RESULT receive_read_first(TARN_ENV*, TARN_SOE_TRANSFER*, const std::uint8_t*, std::uint32_t);
TARN_RESULT receive_read(TARN_ENV*, TARN_SOE_TRANSFER*, const std::uint8_t*, std::uint32_t);
TARN_RESULT receive_write(TARN_ENV*, TARN_SOE_TRANSFER*, const std::uint8_t*, std::uint32_t);
TARN_RESULT receive_unsolicited(TARN_ENV*, TARN_SOE_TRANSFER*, const std::uint8_t*, std::uint32_t);

// Since this value marks an open length, a write of known length declares at most 0xFFFE bytes.
constexpr std::uint16_t kStreamed = 0xFFFF;

// Packs the p3 of the engine's events: drive 2 with IDN 0x0024 gives 0x00020024.
std::uint32_t drive_idn(const TARN_SOE_TRANSFER* t)
{
    return std::uint32_t{t->drive} << 16 | t->idn;
}

// An io may leave raise null, and its events are then dropped here. p1 is the bare station
// address; the mailbox module's short-data event needs the mailbox type in p1 as well and
// therefore calls the io directly.
void raise(TARN_ENV* env, const TARN_SOE_TRANSFER* t, std::uint32_t code, std::uint32_t p2,
           std::uint32_t p3)
{
    if (t->io->raise != nullptr) {
        t->io->raise(env, code, t->slave, p2, p3);
    }
}

// Both steps are cleared and done is set before the io is told, so the io sees a finished record
// and any later send or receive call answers 2. Callers return right afterwards without touching
// the record again.
void finish(TARN_ENV* env, TARN_SOE_TRANSFER* t)
{
    t->send = nullptr;
    t->receive = nullptr;
    t->done = 1;
    t->io->finish(env, t);
}

// The packet: the record's header, then n data bytes already in place behind it.
std::uint32_t put_header(const TARN_SOE_TRANSFER* t, std::uint8_t* packet, std::uint32_t n)
{
    std::memcpy(packet, t->header, SOE_HEADER_SIZE);
    return SOE_HEADER_SIZE + n;
}

// The header's IDN field has two meanings: while Incomplete is set it holds the number of
// fragments still to follow, and in the last packet the IDN itself. The IDN is therefore
// overwritten in t->header and must come back from t->idn. A write of three packets carries 2, 1,
// then the IDN. The other bits of the first byte stay as the request's builder set them.
void set_fragment_header(TARN_SOE_TRANSFER* t, bool incomplete, std::uint16_t idn_or_left)
{
    t->header[0] = static_cast<std::uint8_t>(incomplete ? t->header[0] | SOE_INCOMPLETE
                                                        : t->header[0] & ~SOE_INCOMPLETE);
    store_u16(t->header + SOE_IDN_OFFSET, idn_or_left);
}

// ---- sending ------------------------------------------------------------------------------------

// The request's SoE header decides what goes out.
TARN_RESULT send_start(TARN_ENV* env, TARN_SOE_TRANSFER* t, std::uint8_t* packet,
                       std::uint32_t capacity, std::uint32_t* length)
{
    std::uint8_t header[SOE_HEADER_SIZE];
    // The header goes into a local first, so a read that answers 2 leaves the record as it was and
    // the whole header is asked for again on the next call.
    const TARN_RESULT read = t->io->read_request(env, t, header, SOE_HEADER_SIZE);
    if (read != TARN_S_OK) {
        return read;
    }
    std::memcpy(t->header, header, sizeof(header));
    t->drive = soe_drive(header);
    t->idn = soe_idn(header);
    t->opcode = soe_opcode(header);
    // An abort request is a write request with the Error bit set, so it takes the write path; the
    // bit goes out unchanged because the fragment code alters only Incomplete and the IDN field.
    if (t->opcode == SOE_OPCODE_READ_REQUEST) {
        t->send = send_read;
    } else if (t->opcode == SOE_OPCODE_WRITE_REQUEST) {
        t->send = send_write_start;
    } else {
        raise(env, t, TARN_EVT_SOE_WRONG_OPCODE, t->opcode, drive_idn(t));
        return TARN_E_MBX_PROTOCOL_HEADER;
    }
    // The successor is installed before it runs. If it finds too few value bytes and answers 2,
    // the next call enters it directly and does not read the header, already consumed, a second
    // time.
    return t->send(env, t, packet, capacity, length);
}

TARN_RESULT send_read(TARN_ENV*, TARN_SOE_TRANSFER* t, std::uint8_t* packet, std::uint32_t,
                      std::uint32_t* length)
{
    *length = put_header(t, packet, 0);
    // A read is a single packet, so sending ends here. soe_transfer_send has already made sure
    // that the header fits.
    t->send = nullptr;
    t->receive = receive_read_first;
    return TARN_S_OK;
}

TARN_RESULT send_write_start(TARN_ENV* env, TARN_SOE_TRANSFER* t, std::uint8_t* packet,
                             std::uint32_t capacity, std::uint32_t* length)
{
    // The declared length counts the value's bytes alone, without the SoE header, and covers all
    // fragments together.
    const std::uint16_t total = t->io->declared_length(t);
    // Fixed here for the whole transfer: the later steps fill this many bytes without looking at
    // their own capacity, so every later call must offer at least as much room as this one. It is
    // at least 1, because soe_transfer_send refuses a capacity that holds no data byte; the
    // division below depends on that.
    t->fragment_size = capacity - SOE_HEADER_SIZE;
    t->remaining = total;
    if (total == kStreamed) {
        t->fragments_left = 0;
        t->send = send_streamed;
    } else {
        // (total - 1) / size + 1 in signed division: a total of 0 is one packet.
        const auto signed_total = static_cast<std::int32_t>(total);
        const auto size = static_cast<std::int32_t>(t->fragment_size);
        // Rounds up: 250 bytes at 100 per fragment give 249 / 100 + 1 = 3 packets. Unsigned
        // arithmetic would turn a total of 0 into a huge count. With a size of 1 a total of 0
        // yields 0, which send_fragment treats like 1.
        t->fragments_left = static_cast<std::uint16_t>((signed_total - 1) / size + 1);
        t->send = send_fragment;
    }
    return t->send(env, t, packet, capacity, length);
}

// One fragment of a known length with fragments behind it; the last one goes to
// send_last_fragment.
TARN_RESULT send_fragment(TARN_ENV* env, TARN_SOE_TRANSFER* t, std::uint8_t* packet,
                          std::uint32_t capacity, std::uint32_t* length)
{
    // The counter includes the packet about to be built, so 1 means that nothing follows it. With
    // 250 bytes at 100 per fragment, two packets go out here announcing 2 and 1 and leave 50 bytes
    // for send_last_fragment.
    if (t->fragments_left <= 1) {
        t->send = send_last_fragment;
        return send_last_fragment(env, t, packet, capacity, length);
    }
    const TARN_RESULT read =
        t->io->read_request(env, t, packet + SOE_HEADER_SIZE, t->fragment_size);
    if (read != TARN_S_OK) {
        return read;
    }
    // Counted only after the read succeeded: a step repeated after 2 must announce the same number
    // again. The subtraction cannot go below zero, since the rounded-up count leaves at least one
    // byte for the last packet.
    --t->fragments_left;
    t->remaining -= t->fragment_size;
    set_fragment_header(t, true, t->fragments_left);
    *length = put_header(t, packet, t->fragment_size);
    return TARN_S_OK;
}

TARN_RESULT send_last_fragment(TARN_ENV* env, TARN_SOE_TRANSFER* t, std::uint8_t* packet,
                               std::uint32_t, std::uint32_t* length)
{
    std::uint32_t count = 0;
    const std::uint32_t wanted = std::min(t->remaining, t->fragment_size);
    // An empty write asks the io for nothing and sends the header alone.
    if (wanted != 0) {
        const TARN_RESULT read =
            t->io->read_request_some(env, t, packet + SOE_HEADER_SIZE, wanted, &count);
        if (read != TARN_S_OK) {
            return read;
        }
    }
    // Either the request's data ended before the declared length, or the rest does not fit into
    // one packet. In both cases nothing is sent, so the drive never gets a last fragment that
    // closes a value cut short.
    if (count < wanted || wanted < t->remaining) {
        if (t->io->raise != nullptr) {
            t->io->raise(env, TARN_EVT_MAILBOX_DATA_SHORT,
                         std::uint32_t{MAILBOX_TYPE_SOE} << 16 | t->slave, t->remaining, count);
        }
        return TARN_E_MBX_DATA_TOO_SHORT;
    }
    // Clears Incomplete and restores the IDN that the fragment counter had replaced.
    set_fragment_header(t, false, t->idn);
    *length = put_header(t, packet, count);
    t->send = nullptr;
    t->receive = receive_write;
    return TARN_S_OK;
}

// A write whose length is left open: full fragments counting down from 0xFFFF, and a shorter
// (possibly empty) last one that carries the IDN.
TARN_RESULT send_streamed(TARN_ENV* env, TARN_SOE_TRANSFER* t, std::uint8_t* packet, std::uint32_t,
                          std::uint32_t* length)
{
    std::uint32_t count = 0;
    const TARN_RESULT read =
        t->io->read_request_some(env, t, packet + SOE_HEADER_SIZE, t->fragment_size, &count);
    if (read != TARN_S_OK) {
        return read;
    }
    // A full read does not tell whether more follows, so it always goes out as a fragment. A value
    // of 200 bytes at 100 per fragment is sent as two fragments, counters 0xFFFF and 0xFFFE, and
    // an empty last packet. The first decrement wraps from 0 to 0xFFFF on purpose. A shorter count
    // means the end of the data, as the io answers 2 while more may come.
    if (count == t->fragment_size) {
        --t->fragments_left;
        set_fragment_header(t, true, t->fragments_left);
    } else {
        set_fragment_header(t, false, t->idn);
        t->send = nullptr;
        t->receive = receive_write;
    }
    *length = put_header(t, packet, count);
    return TARN_S_OK;
}

// ---- receiving ----------------------------------------------------------------------------------

// 0 when the packet answers the request; 2 when it is some other packet (dropped, the transfer
// goes on); 0x8636 for a packet shorter than the header.
TARN_RESULT check_answer(TARN_ENV* env, const TARN_SOE_TRANSFER* t, const std::uint8_t* packet,
                         std::uint32_t length, std::uint8_t expected)
{
    // Must come first: the header fields are read from the packet below, and callers subtract the
    // header size from the length without a check of their own.
    if (length < SOE_HEADER_SIZE) {
        raise(env, t, TARN_EVT_SOE_WRONG_SIZE, 0, 0);
        return TARN_E_MBX_DATA_TOO_SHORT;
    }
    const std::uint8_t opcode = soe_opcode(packet);
    const std::uint8_t drive = soe_drive(packet);
    if (opcode != expected || drive != t->drive) {
        // With OpCode 2 expected and 4 received, own drive 0 and received drive 1, p2 is
        // 0x01000402.
        raise(env, t, TARN_EVT_SOE_UNEXPECTED,
              std::uint32_t{expected} | std::uint32_t{opcode} << 8 | std::uint32_t{t->drive} << 16 |
                  std::uint32_t{drive} << 24,
              drive_idn(t));
        return TARN_S_NO_MORE_ITEMS;
    }
    return TARN_S_OK;
}

// An error answer ends the transfer with its code as error data.
TARN_RESULT check_error(TARN_ENV* env, TARN_SOE_TRANSFER* t, const std::uint8_t* packet,
                        std::uint32_t length)
{
    if (!soe_error(packet)) {
        return TARN_S_OK;
    }
    if (length != SOE_ERROR_ANSWER_SIZE) {
        raise(env, t, TARN_EVT_SOE_WRONG_SIZE, 0, 0);
        return TARN_E_MBX_LENGTH_INCONSISTENT;
    }
    raise(env, t, TARN_EVT_SOE_ERROR_ANSWER, load_u16(packet + SOE_HEADER_SIZE), drive_idn(t));
    // The order matters: fail_with_error_data drops the answer collected so far, such as the flags
    // byte of a read, and only what is written after it counts as error data. finish closes the
    // answer, so it comes last.
    if (t->done == 0) {
        t->io->fail_with_error_data(env, t);
        (void)t->io->write_answer(env, t, packet + SOE_HEADER_SIZE, 2);
        finish(env, t);
    }
    // A result other than 0 keeps the caller from storing the code as a value and from finishing a
    // second time.
    return TARN_E_MBX_ERROR_DATA;
}

TARN_RESULT receive_read_first(TARN_ENV* env, TARN_SOE_TRANSFER* t, const std::uint8_t* packet,
                               std::uint32_t length)
{
    const TARN_RESULT checked = check_answer(env, t, packet, length, SOE_OPCODE_READ_RESPONSE);
    if (checked != TARN_S_OK) {
        return checked;
    }
    // A complete answer of another IDN answers some other read.
    if (!soe_incomplete(packet) && soe_idn(packet) != t->idn) {
        return TARN_S_NO_MORE_ITEMS;
    }
    const std::uint8_t elements = soe_elements(packet);
    const TARN_RESULT written = t->io->write_answer(env, t, &elements, 1);
    if (written != TARN_S_OK) {
        return written;
    }
    // Installed once the flags byte is stored and before the value is: if the value finds no room
    // (9), the packet offered again enters receive_read, and the flags are not stored twice. Flags
    // of later fragments are not kept.
    t->receive = receive_read;
    return receive_read(env, t, packet, length);
}

TARN_RESULT receive_read(TARN_ENV* env, TARN_SOE_TRANSFER* t, const std::uint8_t* packet,
                         std::uint32_t length)
{
    const TARN_RESULT checked = check_answer(env, t, packet, length, SOE_OPCODE_READ_RESPONSE);
    if (checked != TARN_S_OK) {
        return checked;
    }
    const std::uint32_t n = length - SOE_HEADER_SIZE;
    if (soe_incomplete(packet)) {
        // FragmentsLeft counts down by one from the first fragment: a fragment lost, repeated or
        // out of order would put the value together wrong, so the transfer ends instead.
        const std::uint16_t left = soe_idn(packet);
        // The first fragment may announce any number but 0; each later one must announce one less
        // than its predecessor. After 3 only 2 is accepted, then 1, then the packet without
        // Incomplete. The sum is formed in 32 bits, so 0xFFFF does not wrap around to match 0.
        if (left == 0 || (t->answer_fragmented != 0 && left + 1u != t->answer_left)) {
            return TARN_E_SOE_FRAGMENT_LEFT;
        }
        const TARN_RESULT written =
            n == 0 ? TARN_S_OK : t->io->write_answer(env, t, packet + SOE_HEADER_SIZE, n);
        // The counter moves only with the stored bytes. Had it moved on a 9, the same fragment
        // offered again would fail the check above.
        if (written == TARN_S_OK) {
            t->answer_left = left;
            t->answer_fragmented = 1;
        }
        return written;
    }
    if (soe_idn(packet) != t->idn) {
        raise(env, t, TARN_EVT_SOE_UNEXPECTED_IDN, soe_idn(packet), drive_idn(t));
        return TARN_S_NO_MORE_ITEMS;
    }
    // An answer in a single packet never sets answer_fragmented and passes.
    if (t->answer_fragmented != 0 && t->answer_left != 1) {
        return TARN_E_SOE_FRAGMENT_LEFT; // the last fragment came while more were announced
    }
    const TARN_RESULT error = check_error(env, t, packet, length);
    if (error != TARN_S_OK) {
        return error;
    }
    if (n != 0) {
        const TARN_RESULT written = t->io->write_answer(env, t, packet + SOE_HEADER_SIZE, n);
        if (written != TARN_S_OK) {
            return written;
        }
    }
    // Reached only when the value is stored; after a 9 this step stays installed and takes the
    // same packet again.
    finish(env, t);
    return TARN_S_OK;
}

TARN_RESULT receive_write(TARN_ENV* env, TARN_SOE_TRANSFER* t, const std::uint8_t* packet,
                          std::uint32_t length)
{
    const TARN_RESULT checked = check_answer(env, t, packet, length, SOE_OPCODE_WRITE_RESPONSE);
    if (checked != TARN_S_OK) {
        return checked;
    }
    if (soe_idn(packet) != t->idn) {
        raise(env, t, TARN_EVT_SOE_UNEXPECTED_IDN, soe_idn(packet), drive_idn(t));
        return TARN_S_NO_MORE_ITEMS;
    }
    const TARN_RESULT error = check_error(env, t, packet, length);
    if (error != TARN_S_OK) {
        return error;
    }
    // The element flags and whatever the answer carries, in one piece: a packet offered again
    // after 9 must not leave its flags twice.
    std::uint8_t answer[1 + TARN_MAILBOX_RING_CAPACITY];
    // Bounds the copy to the local buffer; bytes beyond the ring's capacity are left out. An
    // answer of the header alone gives n = 0, and the flags byte is the whole answer.
    const std::uint32_t n = std::min<std::uint32_t>(length - SOE_HEADER_SIZE, sizeof(answer) - 1);
    answer[0] = soe_elements(packet);
    std::memcpy(answer + 1, packet + SOE_HEADER_SIZE, n);
    const TARN_RESULT written = t->io->write_answer(env, t, answer, n + 1);
    if (written != TARN_S_OK) {
        return written;
    }
    finish(env, t);
    return TARN_S_OK;
}

// A packet the slave sent on its own: a notification of exactly 6 bytes with the data state
// alone, or a slave info of any length, stored whole.
TARN_RESULT receive_unsolicited(TARN_ENV* env, TARN_SOE_TRANSFER* t, const std::uint8_t* packet,
                                std::uint32_t length)
{
    if (length < SOE_HEADER_SIZE) {
        return TARN_E_MBX_DATA_TOO_SHORT;
    }
    // No request exists to compare with, so the record takes these fields from the packet itself;
    // the events below report them.
    t->drive = soe_drive(packet);
    t->idn = soe_idn(packet);
    t->opcode = soe_opcode(packet);
    if (t->opcode == SOE_OPCODE_NOTIFICATION) {
        if (length != SOE_NOTIFICATION_SIZE) {
            return TARN_E_MBX_LENGTH_INCONSISTENT;
        }
        if (soe_elements(packet) != SOE_ELEMENT_DATA_STATE) {
            raise(env, t, TARN_EVT_SOE_WRONG_ELEMENTS, soe_elements(packet), drive_idn(t));
            return TARN_E_MBX_PROTOCOL_HEADER;
        }
    } else if (t->opcode != SOE_OPCODE_SLAVE_INFO) {
        raise(env, t, TARN_EVT_SOE_WRONG_OPCODE, t->opcode, drive_idn(t));
        return TARN_E_MBX_PROTOCOL_HEADER;
    }
    // The header is stored along with the data, unlike in the answers to requests, where only the
    // flags byte of it is kept.
    const TARN_RESULT written = t->io->write_answer(env, t, packet, length);
    if (written != TARN_S_OK) {
        return written;
    }
    finish(env, t);
    return TARN_S_OK;
}

// ---- the io of a mailbox exchange ---------------------------------------------------------------

TARN_MAILBOX_EXCHANGE* exchange_of(const TARN_SOE_TRANSFER* t)
{
    // Valid only for a record started on soe_stream_io with its exchange as the io context; the
    // cast cannot check that.
    return static_cast<TARN_MAILBOX_EXCHANGE*>(t->io_context);
}

TARN_RESULT stream_read_request(TARN_ENV* env, TARN_SOE_TRANSFER* t, std::uint8_t* data,
                                std::uint32_t n)
{
    std::uint32_t available = 0;
    const TARN_RESULT result = mailbox_exchange_read(env, exchange_of(t), data, n, &available);
    if (result == TARN_E_MBX_DATA_TOO_SHORT) {
        // raise is called without a null check, because soe_stream_io sets it. p2 is the number of
        // bytes asked for, p3 the number that was there.
        t->io->raise(env, TARN_EVT_MAILBOX_DATA_SHORT,
                     std::uint32_t{MAILBOX_TYPE_SOE} << 16 | t->slave, n, available);
    }
    return result;
}

TARN_RESULT stream_read_request_some(TARN_ENV* env, TARN_SOE_TRANSFER* t, std::uint8_t* data,
                                     std::uint32_t n, std::uint32_t* count)
{
    return mailbox_exchange_read_some(env, exchange_of(t), data, n, count);
}

TARN_RESULT stream_write_answer(TARN_ENV* env, TARN_SOE_TRANSFER* t, const std::uint8_t* data,
                                std::uint32_t n)
{
    return mailbox_exchange_write_answer(env, exchange_of(t), data, n);
}

void stream_fail_with_error_data(TARN_ENV* env, TARN_SOE_TRANSFER* t)
{
    mailbox_exchange_fail_with_error_data(env, exchange_of(t));
}

void stream_finish(TARN_ENV* env, TARN_SOE_TRANSFER* t)
{
    mailbox_exchange_complete(env, exchange_of(t));
}

void stream_raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2,
                  std::uint32_t p3)
{
    (void)service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

// The request's mailbox header as its builder wrote it: bytes 0-1 its Length field.
std::uint16_t stream_declared_length(TARN_SOE_TRANSFER* t)
{
    return load_u16(exchange_of(t)->header + MAILBOX_LENGTH_OFFSET);
}

// The exchange runs the record's steps while it has them.
void sync_exchange(TARN_MAILBOX_EXCHANGE* exchange, const TARN_SOE_TRANSFER* t)
{
    // Finishing marks the exchange done, and its operations are then left as they are.
    if (exchange->done != 0) {
        return;
    }
    // Mirrors the record's steps into the exchange. While a request is still being sent the record
    // has no receive step, so the exchange has none either; the last packet turns this round.
    exchange->fill = t->send != nullptr ? soe_exchange_fill : nullptr;
    exchange->receive = t->receive != nullptr ? soe_exchange_receive : nullptr;
}

} // namespace

void soe_transfer_start(TARN_SOE_TRANSFER* transfer, const TARN_SOE_TRANSFER_IO* io,
                        void* io_context, std::uint16_t slave, std::uint32_t direction)
{
    // Zero is the starting state of all counters and flags, and exactly one step is installed
    // below. A record may be started again this way, but whatever it held is lost.
    std::memset(transfer, 0, sizeof(*transfer));
    transfer->io = io;
    transfer->io_context = io_context;
    transfer->slave = slave;
    if (direction == TARN_MAILBOX_FROM_MASTER) {
        transfer->send = send_start;
    } else {
        transfer->receive = receive_unsolicited;
    }
}

TARN_RESULT soe_transfer_send(TARN_ENV* env, TARN_SOE_TRANSFER* transfer, std::uint8_t* packet,
                              std::uint32_t capacity, std::uint32_t* length)
{
    if (transfer->send == nullptr) {
        return TARN_S_NO_MORE_ITEMS;
    }
    // A mailbox too small for the header and one data byte carries no SoE packet.
    if (capacity <= SOE_HEADER_SIZE) {
        return TARN_E_MBX_LENGTH_INCONSISTENT;
    }
    return transfer->send(env, transfer, packet, capacity, length);
}

TARN_RESULT soe_transfer_receive(TARN_ENV* env, TARN_SOE_TRANSFER* transfer,
                                 const std::uint8_t* packet, std::uint32_t length)
{
    if (transfer->receive == nullptr) {
        return TARN_S_NO_MORE_ITEMS;
    }
    return transfer->receive(env, transfer, packet, length);
}

// The entries are matched by position with the members of TARN_SOE_TRANSFER_IO.
// fail_with_error_data and finish have the same signature, so swapping them would compile.
const TARN_SOE_TRANSFER_IO soe_stream_io = {
    stream_read_request,    stream_read_request_some,
    stream_write_answer,    stream_fail_with_error_data,
    stream_finish,          stream_raise,
    stream_declared_length,
};

// The exchange's context is the record, and the record's io context is the exchange; both links
// must be set before the first call.
TARN_RESULT soe_exchange_fill(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange, std::uint8_t* buffer,
                              std::uint32_t capacity, std::uint32_t* length)
{
    auto* t = static_cast<TARN_SOE_TRANSFER*>(exchange->context);
    const TARN_RESULT result = soe_transfer_send(env, t, buffer, capacity, length);
    // Done whatever the result is, since a step that answers 2 or an error may already have
    // installed its successor.
    sync_exchange(exchange, t);
    return result;
}

// The unnamed parameter is the buffer's capacity; the steps must get length, the bytes actually
// received, because they check packet sizes exactly.
TARN_RESULT soe_exchange_receive(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                                 const std::uint8_t* data, std::uint32_t, std::uint32_t length)
{
    auto* t = static_cast<TARN_SOE_TRANSFER*>(exchange->context);
    const TARN_RESULT result = soe_transfer_receive(env, t, data, length);
    sync_exchange(exchange, t);
    return result;
}
