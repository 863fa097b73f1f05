// The CoE SDO transfer engine (see coe_sdo.h): the send and receive steps of one transfer.
//
// Every step installs its successor before it returns. A send step that finds too few request
// bytes answers 2 and stays installed, so the next call resumes where it stopped; header_length
// and remaining change only when a read succeeded. A receive step that ignores a packet (2), or
// cannot write its answer yet (9), changes nothing, so that the packet may be offered again.
#include "protocols/coe/coe_sdo.h"

#include "base/coe_wire.h"
#include "base/mailbox_wire.h"
#include "runtime/events/eventhandler_services.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace tarn::base;

// The steps are declared first because they install one another in a cycle, as a segment request
// and its response do. Send steps fill a packet and set its length; receive steps get a finished
// packet and its length.
TARN_RESULT step_service(TARN_ENV*, TARN_COE_TRANSFER*, std::uint8_t*, std::uint32_t,
                         std::uint32_t*);
TARN_RESULT step_sdo_command(TARN_ENV*, TARN_COE_TRANSFER*, std::uint8_t*, std::uint32_t,
                             std::uint32_t*);
TARN_RESULT step_expedited_address(TARN_ENV*, TARN_COE_TRANSFER*, std::uint8_t*, std::uint32_t,
                                   std::uint32_t*);
TARN_RESULT step_expedited_data(TARN_ENV*, TARN_COE_TRANSFER*, std::uint8_t*, std::uint32_t,
                                std::uint32_t*);
TARN_RESULT step_expedited_response(TARN_ENV*, TARN_COE_TRANSFER*, const std::uint8_t*,
                                    std::uint32_t, std::uint32_t);
TARN_RESULT step_download_header(TARN_ENV*, TARN_COE_TRANSFER*, std::uint8_t*, std::uint32_t,
                                 std::uint32_t*);
TARN_RESULT step_download_initiate(TARN_ENV*, TARN_COE_TRANSFER*, std::uint8_t*, std::uint32_t,
                                   std::uint32_t*);
TARN_RESULT step_download_initiate_response(TARN_ENV*, TARN_COE_TRANSFER*, const std::uint8_t*,
                                            std::uint32_t, std::uint32_t);
TARN_RESULT step_download_segment(TARN_ENV*, TARN_COE_TRANSFER*, std::uint8_t*, std::uint32_t,
                                  std::uint32_t*);
TARN_RESULT step_download_segment_response(TARN_ENV*, TARN_COE_TRANSFER*, const std::uint8_t*,
                                           std::uint32_t, std::uint32_t);
TARN_RESULT step_upload_initiate(TARN_ENV*, TARN_COE_TRANSFER*, std::uint8_t*, std::uint32_t,
                                 std::uint32_t*);
TARN_RESULT step_upload_initiate_response(TARN_ENV*, TARN_COE_TRANSFER*, const std::uint8_t*,
                                          std::uint32_t, std::uint32_t);
TARN_RESULT step_upload_segment(TARN_ENV*, TARN_COE_TRANSFER*, std::uint8_t*, std::uint32_t,
                                std::uint32_t*);
TARN_RESULT step_upload_segment_response(TARN_ENV*, TARN_COE_TRANSFER*, const std::uint8_t*,
                                         std::uint32_t, std::uint32_t);
TARN_RESULT step_info_header(TARN_ENV*, TARN_COE_TRANSFER*, std::uint8_t*, std::uint32_t,
                             std::uint32_t*);
TARN_RESULT step_info_list(TARN_ENV*, TARN_COE_TRANSFER*, std::uint8_t*, std::uint32_t,
                           std::uint32_t*);
TARN_RESULT step_info_object(TARN_ENV*, TARN_COE_TRANSFER*, std::uint8_t*, std::uint32_t,
                             std::uint32_t*);
TARN_RESULT step_info_entry(TARN_ENV*, TARN_COE_TRANSFER*, std::uint8_t*, std::uint32_t,
                            std::uint32_t*);
TARN_RESULT step_info_answer(TARN_ENV*, TARN_COE_TRANSFER*, const std::uint8_t*, std::uint32_t,
                             std::uint32_t);
TARN_RESULT step_info_fragment(TARN_ENV*, TARN_COE_TRANSFER*, const std::uint8_t*, std::uint32_t,
                               std::uint32_t);
TARN_RESULT step_unsolicited(TARN_ENV*, TARN_COE_TRANSFER*, const std::uint8_t*, std::uint32_t,
                             std::uint32_t);

// The prefix of an answer in mailbox form: Length 0, Address 0, the request's channel with
// priority 0, Type CoE.
constexpr auto kMailboxPrefix = static_cast<std::uint32_t>(MAILBOX_HEADER_SIZE);
// Room for an answer put together before it is written: prefix, headers and a packet's data.
constexpr std::uint32_t kAnswerRoom = kMailboxPrefix + TARN_MAILBOX_RING_CAPACITY;
// Bits 2-3 of an initiate command: n, the unused bytes of expedited data.
constexpr std::uint8_t kInitiateUnusedMask = 0x0C;

// The slave goes into every event raised here as its first parameter. An io table without a raise
// function drops the event, and the transfer goes on the same way.
void raise(TARN_ENV* env, const TARN_COE_TRANSFER* t, std::uint32_t code, std::uint32_t p2,
           std::uint32_t p3 = 0)
{
    if (t->io->raise != nullptr) {
        t->io->raise(env, code, t->slave, p2, p3);
    }
}

// Takes exactly n bytes or fails. The callers change their header length and successor only after
// it succeeds, which is what lets a waiting step be called again.
TARN_RESULT read(TARN_ENV* env, TARN_COE_TRANSFER* t, std::uint8_t* data, std::uint32_t n)
{
    return t->io->read_request(env, t, data, n);
}

// Up to n bytes, all of them unless the request's data end first: that is a request shorter
// than its Complete Size, failed as the exact reads fail it.
TARN_RESULT read_data(TARN_ENV* env, TARN_COE_TRANSFER* t, std::uint8_t* data, std::uint32_t n,
                      std::uint32_t* count)
{
    *count = 0;
    // Nothing to read is a success that does not touch the request. A download with a Complete
    // Size of 0 comes through here and still sends its initiate packet.
    if (n == 0) {
        return TARN_S_OK;
    }
    // Any other result, waiting included, is passed on before the count is looked at; a short
    // count is judged only when the source reports success.
    const TARN_RESULT result = t->io->read_request_some(env, t, data, n, count);
    if (result != TARN_S_OK) {
        return result;
    }
    // With 100 bytes wanted and 60 delivered, the event carries 100 and 60 and the transfer fails.
    // A caller that gets success can therefore rely on having all n bytes.
    if (*count < n) {
        if (t->io->raise != nullptr) {
            t->io->raise(env, TARN_EVT_MAILBOX_DATA_SHORT,
                         std::uint32_t{MAILBOX_TYPE_COE} << 16 | t->slave, n, *count);
        }
        return TARN_E_MBX_DATA_TOO_SHORT;
    }
    return TARN_S_OK;
}

// Both steps are cleared before the io hears of the end, so it sees a transfer that is already
// done. From then on coe_sdo_send and coe_sdo_receive answer that there is nothing more to do.
void finish(TARN_ENV* env, TARN_COE_TRANSFER* t)
{
    t->send = nullptr;
    t->receive = nullptr;
    t->done = 1;
    t->io->finish(env, t);
}

// Writes one answer piece at once: in mailbox form the prefix and head bytes of the packet go
// first; the data follow. 9 (nothing written) while the answer has no room for all of it.
TARN_RESULT answer(TARN_ENV* env, TARN_COE_TRANSFER* t, const std::uint8_t* head,
                   std::uint32_t head_length, const std::uint8_t* data, std::uint32_t n)
{
    std::uint8_t buffer[kAnswerRoom];
    std::uint32_t at = 0;
    // Outside mailbox form the head is dropped and only the data reach the caller. A null head
    // marks a continuation, which gets no second prefix in either form.
    if (t->mailbox_form != 0 && head != nullptr) {
        if (kMailboxPrefix + head_length > sizeof(buffer)) {
            return TARN_E_MBX_LENGTH_INCONSISTENT;
        }
        std::memset(buffer, 0, kMailboxPrefix);
        // The mask keeps the six channel bits and leaves the priority bits above them zero.
        buffer[MAILBOX_CHANNEL_OFFSET] = static_cast<std::uint8_t>(t->channel & 0x3F);
        buffer[MAILBOX_TYPE_OFFSET] = MAILBOX_TYPE_COE;
        std::memcpy(buffer + kMailboxPrefix, head, head_length);
        at = kMailboxPrefix + head_length;
    }
    // The check of the head above keeps `at` within the buffer, so the subtraction cannot wrap.
    // Comparing n with the room left also avoids an overflow that at + n could have.
    if (n > sizeof(buffer) - at) {
        return TARN_E_MBX_LENGTH_INCONSISTENT;
    }
    if (n != 0) {
        std::memcpy(buffer + at, data, n);
    }
    at += n;
    // With neither head nor data there is nothing to write, which counts as success. That is how
    // the response to a download passes outside mailbox form.
    return at == 0 ? TARN_S_OK : t->io->write_answer(env, t, buffer, at);
}

// The slave aborted or answered an SDO Info Error: the answer becomes the 4-byte code, in
// mailbox form behind the prefix and the packet's first 6 bytes.
TARN_RESULT fail_with_error_data(TARN_ENV* env, TARN_COE_TRANSFER* t, const std::uint8_t* packet)
{
    // A transfer that is already done keeps its answer and is not finished twice; the caller gets
    // the same error either way.
    if (t->done == 0) {
        // The io is told of the failure before the error data are written. In mailbox form the
        // packet's first 6 bytes and the 4-byte code go out as two writes, which together give the
        // ten bytes of the abort or error frame.
        t->io->fail_with_error_data(env, t);
        if (t->mailbox_form != 0) {
            (void)answer(env, t, packet, COE_SDO_DATA_OFFSET, nullptr, 0);
        }
        (void)t->io->write_answer(env, t, packet + COE_SDO_DATA_OFFSET, 4);
        finish(env, t);
    }
    return TARN_E_MBX_ERROR_DATA;
}

// The master ends an upload whose sizes disagree as the slave would abort it: the event of an
// aborted transfer and the error data of an abort, with the code 0x06070010.
TARN_RESULT fail_length_mismatch(TARN_ENV* env, TARN_COE_TRANSFER* t)
{
    // The frame serves as the source of the answer and is not sent to the slave. It starts as
    // zeros, and the specifier sits in the top three bits of the command, so the abort specifier 4
    // gives 0x80.
    std::uint8_t abort[COE_SDO_FRAME_SIZE] = {};
    coe_set_service(abort, COE_SERVICE_SDO_REQUEST);
    abort[COE_SDO_COMMAND_OFFSET] = static_cast<std::uint8_t>(COE_SDO_ABORT << 5);
    store_u16(abort + COE_SDO_INDEX_OFFSET, t->index);
    abort[COE_SDO_SUBINDEX_OFFSET] = t->subindex;
    store_u32(abort + COE_SDO_DATA_OFFSET, COE_ABORT_LENGTH_MISMATCH);
    // Index and subindex share one parameter: object 0x1018 with subindex 1 is reported as
    // 0x10180001.
    raise(env, t, TARN_EVT_COE_SDO_ABORTED, std::uint32_t{t->index} << 16 | t->subindex,
          COE_ABORT_LENGTH_MISMATCH);
    return fail_with_error_data(env, t, abort);
}

// The check of every answer: 0 taken, 2 ignored, an error (0x8636, or 0x8621 for an abort or an
// SDO Info Error, which the transfer then has with its error data).
TARN_RESULT check(TARN_ENV* env, TARN_COE_TRANSFER* t, const std::uint8_t* packet,
                  std::uint32_t length, std::uint8_t service, std::uint8_t expected,
                  std::uint32_t minimum)
{
    // The three-byte floor holds whatever minimum the caller asks for, because the service and the
    // command byte are read right after this.
    if (length < COE_SDO_SEGMENT_HEADER_SIZE || length < minimum) {
        raise(env, t, TARN_EVT_COE_TOO_SHORT, t->service);
        return TARN_E_MBX_DATA_TOO_SHORT;
    }
    const std::uint8_t received = coe_service(packet);
    const std::uint8_t command = packet[COE_SDO_COMMAND_OFFSET];
    const std::uint32_t object = std::uint32_t{t->index} << 16 | t->subindex;
    // An abort travels under the SDO request service, not the response service. It has to be
    // recognised before the service is compared, or it would be ignored as foreign and the
    // transfer would go on waiting.
    if (received == COE_SERVICE_SDO_REQUEST && coe_sdo_specifier(command) == COE_SDO_ABORT) {
        // The abort code fills the last four of the frame's ten bytes. Without this check, reading
        // it and copying it into the answer would run past a shorter packet.
        if (length < COE_SDO_FRAME_SIZE) {
            raise(env, t, TARN_EVT_COE_TOO_SHORT, 0x40002);
            return TARN_E_MBX_DATA_TOO_SHORT;
        }
        raise(env, t, TARN_EVT_COE_SDO_ABORTED, object, load_u32(packet + COE_SDO_DATA_OFFSET));
        return fail_with_error_data(env, t, packet);
    }
    // An SDO Info Error comes under the same service as a good answer, so it too is sorted out
    // before the opcodes are compared. It needs the full ten bytes for its code as well.
    if (received == COE_SERVICE_SDO_INFORMATION &&
        coe_info_opcode(packet) == COE_INFO_ERROR_REQUEST) {
        if (length < COE_SDO_FRAME_SIZE) {
            raise(env, t, TARN_EVT_COE_TOO_SHORT, 0x70008);
            return TARN_E_MBX_DATA_TOO_SHORT;
        }
        raise(env, t, TARN_EVT_COE_INFO_ERROR, object, load_u32(packet + COE_SDO_DATA_OFFSET));
        return fail_with_error_data(env, t, packet);
    }
    // A packet of another service, an emergency for example, is not an answer to this transfer.
    // The receive step stays installed and waits for the next packet.
    if (received != service) {
        return TARN_S_NO_MORE_ITEMS;
    }
    if (received == COE_SERVICE_SDO_RESPONSE) {
        const std::uint8_t specifier = coe_sdo_specifier(command);
        // An expected value of 0 accepts any specifier. A caller that passes 0 has to identify the
        // answer by other means, as the upload segment does with its toggle bit.
        if (expected == 0 || specifier == expected) {
            return TARN_S_OK;
        }
        // The expected specifier takes the top byte, the received one the byte below it, and the
        // service the low half. With 3 expected and 2 received the high half is 0x0302.
        raise(env, t, TARN_EVT_COE_UNEXPECTED_SPECIFIER,
              (std::uint32_t{expected} << 8 | specifier) << 16 | COE_SERVICE_SDO_RESPONSE);
        return TARN_S_NO_MORE_ITEMS;
    }
    if (received == COE_SERVICE_SDO_INFORMATION) {
        const std::uint8_t opcode = coe_info_opcode(packet);
        if (expected == 0 || opcode == expected) {
            return TARN_S_OK;
        }
        raise(env, t, TARN_EVT_COE_UNEXPECTED_OPCODE,
              (std::uint32_t{expected} << 8 | opcode) << 16 | COE_SERVICE_SDO_INFORMATION);
        return TARN_S_NO_MORE_ITEMS;
    }
    return TARN_S_OK;
}

// An answer whose Index or Subindex is not the request's belongs to another transfer.
bool same_object(const TARN_COE_TRANSFER* t, const std::uint8_t* packet, std::uint32_t length)
{
    // The length is tested first because the download initiate response is checked for three bytes
    // only, while Index and Subindex end at byte 6. A packet too short to hold them counts as
    // another transfer's.
    return length >= COE_SDO_DATA_OFFSET && coe_sdo_index(packet) == t->index &&
           coe_sdo_subindex(packet) == t->subindex;
}

// ---- B: the CoE header --------------------------------------------------------------------------

TARN_RESULT step_service(TARN_ENV* env, TARN_COE_TRANSFER* t, std::uint8_t* packet,
                         std::uint32_t capacity, std::uint32_t* length)
{
    // Request bytes of the header are collected in the transfer record and not in the packet. They
    // outlast a call that ends waiting, and the packet buffer may be a different one next time.
    const TARN_RESULT result = read(env, t, t->header, COE_HEADER_SIZE);
    if (result != TARN_S_OK) {
        return result;
    }
    t->header_length = COE_HEADER_SIZE;
    t->service = coe_service(t->header);
    if (t->service == COE_SERVICE_SDO_REQUEST) {
        t->send = step_sdo_command;
    } else if (t->service == COE_SERVICE_SDO_INFORMATION) {
        t->send = step_info_header;
    } else {
        raise(env, t, TARN_EVT_COE_INVALID_SERVICE, t->service);
        return TARN_E_MBX_PROTOCOL_HEADER;
    }
    // The next step runs in the same call, so one call can go from the CoE header to a finished
    // packet. If the next read has to wait, that step is already installed and the two bytes are
    // not read again.
    return t->send(env, t, packet, capacity, length);
}

// ---- C: the SDO command
// ---------------------------------------------------------------------------

TARN_RESULT step_sdo_command(TARN_ENV* env, TARN_COE_TRANSFER* t, std::uint8_t* packet,
                             std::uint32_t capacity, std::uint32_t* length)
{
    const TARN_RESULT result = read(env, t, t->header + COE_SDO_COMMAND_OFFSET, 1);
    if (result != TARN_S_OK) {
        return result;
    }
    t->header_length = COE_SDO_SEGMENT_HEADER_SIZE;
    std::uint8_t& command = t->header[COE_SDO_COMMAND_OFFSET];
    t->specifier = coe_sdo_specifier(command);
    if (t->specifier == COE_SDO_INITIATE_DOWNLOAD_REQUEST) {
        const bool expedited = (command & COE_SDO_EXPEDITED) != 0;
        // Forcing the size bit makes the count of unused bytes valid for an expedited request that
        // left it out. A command of 0x2E becomes 0x2F, which stands for one data byte; for a
        // normal download it marks the Complete Size as given.
        command = static_cast<std::uint8_t>(command | COE_SDO_SIZE_INDICATED);
        // The two forms part here because they read different amounts next: three address bytes
        // for an expedited request, whose data length depends on the command, and seven for a
        // normal one, whose size field is fixed.
        t->send = expedited ? step_expedited_address : step_download_header;
    } else if (t->specifier == COE_SDO_INITIATE_UPLOAD_REQUEST) {
        t->send = step_upload_initiate;
    } else {
        raise(env, t, TARN_EVT_COE_WRONG_SPECIFIER, t->specifier << 16 | t->service);
        return TARN_E_MBX_PROTOCOL_HEADER;
    }
    return t->send(env, t, packet, capacity, length);
}

// ---- D: expedited download
// ------------------------------------------------------------------------

TARN_RESULT step_expedited_address(TARN_ENV* env, TARN_COE_TRANSFER* t, std::uint8_t* packet,
                                   std::uint32_t capacity, std::uint32_t* length)
{
    // Only Index and Subindex are taken. The data stay in the request, as the two paths below put
    // them at different places in the packet.
    const TARN_RESULT result = read(env, t, t->header + COE_SDO_INDEX_OFFSET, 3);
    if (result != TARN_S_OK) {
        return result;
    }
    t->header_length = COE_SDO_DATA_OFFSET;
    t->index = coe_sdo_index(t->header);
    t->subindex = coe_sdo_subindex(t->header);
    std::uint8_t& command = t->header[COE_SDO_COMMAND_OFFSET];
    if (t->expedited_enable != 0) {
        t->send = step_expedited_data;
        return t->send(env, t, packet, capacity, length);
    }
    // Expedited transfers switched off: the same data as a normal download.
    // n counts only with e and s set: a normal initiate carries 0 there.
    const std::uint32_t size = 4u - coe_sdo_initiate_unused(command);
    // The size has to be worked out before this line clears the bits it comes from. A command of
    // 0x2F means one byte; it becomes 0x21, and the 1 moves into the Complete Size field.
    command = static_cast<std::uint8_t>(command & ~(COE_SDO_EXPEDITED | kInitiateUnusedMask));
    store_u32(t->header + COE_SDO_DATA_OFFSET, size);
    t->header_length = COE_SDO_FRAME_SIZE;
    // The data bytes were not read yet, so step_download_initiate fetches them behind the ten-byte
    // header as it does for a request that was normal from the start.
    t->remaining = size;
    t->send = step_download_initiate;
    return t->send(env, t, packet, capacity, length);
}

TARN_RESULT step_expedited_data(TARN_ENV* env, TARN_COE_TRANSFER* t, std::uint8_t* packet,
                                std::uint32_t, std::uint32_t* length)
{
    const std::uint32_t size = 4u - coe_sdo_initiate_unused(t->header[COE_SDO_COMMAND_OFFSET]);
    // The slave gets four data bytes whatever the size, so unused ones have to be zero and not
    // remains of an earlier packet. With a size of 2, the frame's last two bytes stay zero.
    std::memset(packet + COE_SDO_DATA_OFFSET, 0, 4);
    const TARN_RESULT result = read(env, t, packet + COE_SDO_DATA_OFFSET, size);
    if (result != TARN_S_OK) {
        return result;
    }
    // The header is copied after the data have arrived. If the read waits or fails, the record is
    // unchanged and this step starts afresh on its next call.
    std::memcpy(packet, t->header, COE_SDO_DATA_OFFSET);
    *length = COE_SDO_FRAME_SIZE;
    t->expedited = 1;
    // Sending stops until the answer is in: a step that completes a packet clears send and sets
    // receive, so there is at most one request packet open at a time.
    t->send = nullptr;
    t->receive = step_expedited_response;
    return TARN_S_OK;
}

TARN_RESULT step_expedited_response(TARN_ENV* env, TARN_COE_TRANSFER* t, const std::uint8_t* packet,
                                    std::uint32_t, std::uint32_t length)
{
    TARN_RESULT result = check(env, t, packet, length, COE_SERVICE_SDO_RESPONSE,
                               COE_SDO_INITIATE_DOWNLOAD_RESPONSE, COE_SDO_DATA_OFFSET);
    if (result != TARN_S_OK) {
        return result;
    }
    // The answer may still belong to an earlier exchange, so a different object is ignored without
    // an error and the wait goes on.
    if (!same_object(t, packet, length)) {
        return TARN_S_NO_MORE_ITEMS;
    }
    // Written before the transfer ends. If the answer has no room, the step is still installed and
    // the same packet can be offered again.
    result = answer(env, t, packet, COE_SDO_DATA_OFFSET, nullptr, 0);
    if (result != TARN_S_OK) {
        return result;
    }
    finish(env, t);
    return TARN_S_OK;
}

// ---- E: normal and segmented download
// -------------------------------------------------------------

TARN_RESULT step_download_header(TARN_ENV* env, TARN_COE_TRANSFER* t, std::uint8_t* packet,
                                 std::uint32_t capacity, std::uint32_t* length)
{
    // Takes Index, Subindex and the four bytes of Complete Size in one piece, which fills the
    // ten-byte header.
    const TARN_RESULT result = read(env, t, t->header + COE_SDO_INDEX_OFFSET, 7);
    if (result != TARN_S_OK) {
        return result;
    }
    t->header_length = COE_SDO_FRAME_SIZE;
    t->index = coe_sdo_index(t->header);
    t->subindex = coe_sdo_subindex(t->header);
    // From here on, remaining counts the data bytes not yet put into a packet. It alone decides
    // whether segments follow and which one is the last.
    t->remaining = load_u32(t->header + COE_SDO_DATA_OFFSET);
    t->send = step_download_initiate;
    return t->send(env, t, packet, capacity, length);
}

TARN_RESULT step_download_initiate(TARN_ENV* env, TARN_COE_TRANSFER* t, std::uint8_t* packet,
                                   std::uint32_t capacity, std::uint32_t* length)
{
    // The subtraction cannot wrap, as coe_sdo_send refuses a capacity below ten bytes. With a
    // capacity of 128 and 300 bytes to send, this packet takes 118; the segments then take 125 and
    // 57.
    const std::uint32_t wanted = std::min(t->remaining, capacity - COE_SDO_FRAME_SIZE);
    std::uint32_t taken = 0;
    const TARN_RESULT result = read_data(env, t, packet + COE_SDO_FRAME_SIZE, wanted, &taken);
    if (result != TARN_S_OK) {
        return result;
    }
    // Reduced only once the read has succeeded, so a step that had to wait asks for the same
    // amount again.
    t->remaining -= taken;
    std::memcpy(packet, t->header, COE_SDO_FRAME_SIZE);
    *length = taken + COE_SDO_FRAME_SIZE;
    t->expedited = 0;
    t->send = nullptr;
    t->receive = step_download_initiate_response;
    return TARN_S_OK;
}

TARN_RESULT step_download_initiate_response(TARN_ENV* env, TARN_COE_TRANSFER* t,
                                            const std::uint8_t* packet, std::uint32_t,
                                            std::uint32_t length)
{
    // The minimum is three bytes, so an answer too short to name its object passes the check and
    // is then ignored by same_object, not failed.
    TARN_RESULT result = check(env, t, packet, length, COE_SERVICE_SDO_RESPONSE,
                               COE_SDO_INITIATE_DOWNLOAD_RESPONSE, COE_SDO_SEGMENT_HEADER_SIZE);
    if (result != TARN_S_OK) {
        return result;
    }
    if (!same_object(t, packet, length)) {
        return TARN_S_NO_MORE_ITEMS;
    }
    // In mailbox form the caller gets the response's own bytes, ten at most, even if the slave
    // padded the packet further. There are no data to pass on.
    result =
        answer(env, t, packet, std::min<std::uint32_t>(length, COE_SDO_FRAME_SIZE), nullptr, 0);
    if (result != TARN_S_OK) {
        return result;
    }
    // What the initiate packet carried was the whole object, or the object was empty, so no
    // segment is sent.
    if (t->remaining == 0) {
        finish(env, t);
        return TARN_S_OK;
    }
    t->header[COE_SDO_COMMAND_OFFSET] =
        coe_sdo_with_specifier(t->header[COE_SDO_COMMAND_OFFSET], COE_SDO_DOWNLOAD_SEGMENT_REQUEST);
    // Segments carry no Index or Subindex, so their header ends after the command byte.
    t->header_length = COE_SDO_SEGMENT_HEADER_SIZE;
    t->receive = nullptr;
    t->send = step_download_segment;
    return TARN_S_OK;
}

TARN_RESULT step_download_segment(TARN_ENV* env, TARN_COE_TRANSFER* t, std::uint8_t* packet,
                                  std::uint32_t capacity, std::uint32_t* length)
{
    constexpr std::uint32_t kSegmentData = 7; // the shortest segment's data bytes
    // The capacity of at least ten bytes leaves room for seven data bytes or more, which is also
    // what the padding below relies on.
    const std::uint32_t wanted = std::min(t->remaining, capacity - COE_SDO_SEGMENT_HEADER_SIZE);
    std::uint32_t taken = 0;
    const TARN_RESULT result =
        read_data(env, t, packet + COE_SDO_SEGMENT_HEADER_SIZE, wanted, &taken);
    if (result != TARN_S_OK) {
        return result;
    }
    t->remaining -= taken;
    // A segment has at least seven data bytes, so a shorter rest is padded and the padding
    // counted. Three bytes taken give 4 unused; as the last segment with toggle 1 the command is
    // 0x10 | 0x08 | 0x01 = 0x19.
    const std::uint32_t unused = taken < kSegmentData ? kSegmentData - taken : 0;
    t->header[COE_SDO_COMMAND_OFFSET] = static_cast<std::uint8_t>(
        t->toggle << 4 | unused << 1 | (t->remaining == 0 ? COE_SDO_LAST_SEGMENT : 0));
    std::memcpy(packet, t->header, COE_SDO_SEGMENT_HEADER_SIZE);
    // Clears the padding so that no old buffer contents reach the slave. Up to seven data bytes
    // the packet is ten bytes long; beyond that it is the data plus the three header bytes.
    if (unused != 0) {
        std::memset(packet + COE_SDO_SEGMENT_HEADER_SIZE + taken, 0, unused);
    }
    *length = taken <= kSegmentData ? COE_SDO_FRAME_SIZE : taken + COE_SDO_SEGMENT_HEADER_SIZE;
    t->specifier = COE_SDO_DOWNLOAD_SEGMENT_REQUEST;
    t->send = nullptr;
    t->receive = step_download_segment_response;
    return TARN_S_OK;
}

TARN_RESULT step_download_segment_response(TARN_ENV* env, TARN_COE_TRANSFER* t,
                                           const std::uint8_t* packet, std::uint32_t,
                                           std::uint32_t length)
{
    const TARN_RESULT result =
        check(env, t, packet, length, COE_SERVICE_SDO_RESPONSE, COE_SDO_DOWNLOAD_SEGMENT_RESPONSE,
              COE_SDO_SEGMENT_HEADER_SIZE);
    if (result != TARN_S_OK) {
        return result;
    }
    // With no Index in a segment answer, the toggle bit is what ties it to its request. An answer
    // to the segment before has the other value and is ignored, so it cannot confirm this one.
    if (coe_sdo_toggle(packet[COE_SDO_COMMAND_OFFSET]) != t->toggle) {
        return TARN_S_NO_MORE_ITEMS;
    }
    // Flipped only after a matching answer, so the first segment goes out with 0, the second with
    // 1, the third with 0 again.
    t->toggle ^= 1;
    if (t->remaining == 0) {
        finish(env, t);
        return TARN_S_OK;
    }
    t->receive = nullptr;
    t->send = step_download_segment;
    return TARN_S_OK;
}

// ---- F: upload
// ------------------------------------------------------------------------------------

TARN_RESULT step_upload_initiate(TARN_ENV* env, TARN_COE_TRANSFER* t, std::uint8_t* packet,
                                 std::uint32_t, std::uint32_t* length)
{
    // The last four of these seven bytes are reserved in the SDO frame; here they bring the
    // caller's size limit.
    const TARN_RESULT result = read(env, t, t->header + COE_SDO_INDEX_OFFSET, 7);
    if (result != TARN_S_OK) {
        return result;
    }
    t->header_length = COE_SDO_FRAME_SIZE;
    t->index = coe_sdo_index(t->header);
    t->subindex = coe_sdo_subindex(t->header);
    // The reserved bytes carry the caller's limit; the slave gets them as zeros.
    t->answer_limit = load_u32(t->header + COE_SDO_DATA_OFFSET);
    store_u32(t->header + COE_SDO_DATA_OFFSET, 0);
    std::memcpy(packet, t->header, COE_SDO_FRAME_SIZE);
    *length = COE_SDO_FRAME_SIZE;
    t->send = nullptr;
    t->receive = step_upload_initiate_response;
    return TARN_S_OK;
}

TARN_RESULT step_upload_initiate_response(TARN_ENV* env, TARN_COE_TRANSFER* t,
                                          const std::uint8_t* packet, std::uint32_t,
                                          std::uint32_t length)
{
    TARN_RESULT result = check(env, t, packet, length, COE_SERVICE_SDO_RESPONSE,
                               COE_SDO_INITIATE_UPLOAD_RESPONSE, COE_SDO_DATA_OFFSET);
    if (result != TARN_S_OK) {
        return result;
    }
    // Tested before the ten-byte check below, so that a short answer about another object is
    // ignored and does not fail this transfer.
    if (!same_object(t, packet, length)) {
        return TARN_S_NO_MORE_ITEMS;
    }
    // Both forms carry four bytes after the Subindex: the data, or the Complete Size.
    if (length < COE_SDO_FRAME_SIZE) {
        raise(env, t, TARN_EVT_COE_TOO_SHORT, t->service);
        return TARN_E_MBX_DATA_TOO_SHORT;
    }
    const std::uint8_t command = packet[COE_SDO_COMMAND_OFFSET];
    const bool expedited = (command & COE_SDO_EXPEDITED) != 0;
    std::uint32_t head = COE_SDO_DATA_OFFSET;
    // These values are right for expedited data: the data start at byte 6 and n and size agree. A
    // command of 0x4F has 3 unused bytes and so one data byte. The normal form replaces all three
    // values.
    std::uint32_t size = 4u - coe_sdo_initiate_unused(command);
    std::uint32_t n = size;
    if (!expedited) {
        // Here the data start behind the Complete Size. A 26-byte packet announcing 100 bytes
        // gives n = 16 and leaves 84 for the segments.
        head = COE_SDO_FRAME_SIZE;
        size = load_u32(packet + COE_SDO_DATA_OFFSET);
        // A slave that sends more than its Complete Size is taken at its word.
        n = std::min(length - COE_SDO_FRAME_SIZE, size);
    }
    // An object larger than the caller takes ends the transfer at once.
    if (t->answer_limit != 0 && size > t->answer_limit) {
        // A limit of 0 means none. The size is judged before anything is written, so the caller's
        // answer holds the error data without a first part of the object in front.
        return fail_length_mismatch(env, t);
    }
    result = answer(env, t, packet, head, packet + head, n);
    if (result != TARN_S_OK) {
        return result;
    }
    t->expedited = expedited ? 1 : 0;
    // Holds for expedited data, for an object that fits in one packet and for an empty one, where
    // both are 0. None of them needs a segment.
    if (n == size) {
        finish(env, t);
        return TARN_S_OK;
    }
    t->remaining = size - n;
    t->header[COE_SDO_COMMAND_OFFSET] =
        coe_sdo_with_specifier(t->header[COE_SDO_COMMAND_OFFSET], COE_SDO_UPLOAD_SEGMENT_REQUEST);
    t->header_length = COE_SDO_SEGMENT_HEADER_SIZE;
    t->receive = nullptr;
    t->send = step_upload_segment;
    return TARN_S_OK;
}

// Takes nothing from the request, so it cannot be left waiting for bytes. The ten-byte packet is
// the segment command followed by zeros.
TARN_RESULT step_upload_segment(TARN_ENV*, TARN_COE_TRANSFER* t, std::uint8_t* packet,
                                std::uint32_t, std::uint32_t* length)
{
    std::uint8_t& command = t->header[COE_SDO_COMMAND_OFFSET];
    // Changes the toggle bit alone and keeps the rest of the command that the initiate response
    // set up.
    command = static_cast<std::uint8_t>((command & ~COE_SDO_TOGGLE) | t->toggle << 4);
    std::memcpy(packet, t->header, COE_SDO_SEGMENT_HEADER_SIZE);
    std::memset(packet + COE_SDO_SEGMENT_HEADER_SIZE, 0,
                COE_SDO_FRAME_SIZE - COE_SDO_SEGMENT_HEADER_SIZE);
    *length = COE_SDO_FRAME_SIZE;
    t->specifier = COE_SDO_UPLOAD_SEGMENT_REQUEST;
    t->send = nullptr;
    t->receive = step_upload_segment_response;
    return TARN_S_OK;
}

TARN_RESULT step_upload_segment_response(TARN_ENV* env, TARN_COE_TRANSFER* t,
                                         const std::uint8_t* packet, std::uint32_t,
                                         std::uint32_t length)
{
    // The specifier of an upload segment response is 0, which check takes to mean any, so a wrong
    // specifier is not noticed here. The toggle and the byte count do the telling apart.
    TARN_RESULT result =
        check(env, t, packet, length, COE_SERVICE_SDO_RESPONSE, 0, COE_SDO_SEGMENT_HEADER_SIZE);
    if (result != TARN_S_OK) {
        return result;
    }
    // This byte holds the toggle, the count of unused bytes and the last-segment flag. A ten-byte
    // segment with 4 unused has 3 data bytes; one of 20 bytes has 17, and its unused count is not
    // looked at.
    const std::uint8_t command = packet[COE_SDO_COMMAND_OFFSET];
    if (coe_sdo_toggle(command) != t->toggle) {
        return TARN_S_NO_MORE_ITEMS;
    }
    // Seven data bytes carry the count of unused ones; a longer segment is all data.
    const std::uint32_t n = length == COE_SDO_FRAME_SIZE ? 7u - coe_sdo_segment_unused(command)
                                                         : length - COE_SDO_SEGMENT_HEADER_SIZE;
    const bool last = (command & COE_SDO_LAST_SEGMENT) != 0;
    // The segments must carry the Complete Size exactly: no more, and all of it by the last.
    if (n > t->remaining || (last && n != t->remaining)) {
        // With 10 bytes remaining, a segment of 12 ends the upload, and so does a last one of 8. A
        // segment of exactly 10 without the last flag passes, and an empty last segment may then
        // close the transfer.
        return fail_length_mismatch(env, t);
    }
    // The null head keeps the prefix out, so in mailbox form the segments run on behind the first
    // piece as one message.
    result = answer(env, t, nullptr, 0, packet + COE_SDO_SEGMENT_HEADER_SIZE, n);
    if (result != TARN_S_OK) {
        return result;
    }
    // The count and the toggle change only after the write succeeded. A packet offered again after
    // a full answer then still matches both.
    t->remaining -= n;
    if (last) {
        finish(env, t);
        return TARN_S_OK;
    }
    t->toggle ^= 1;
    t->receive = nullptr;
    t->send = step_upload_segment;
    return TARN_S_OK;
}

// ---- G: SDO information
// ---------------------------------------------------------------------------

TARN_RESULT step_info_header(TARN_ENV* env, TARN_COE_TRANSFER* t, std::uint8_t* packet,
                             std::uint32_t capacity, std::uint32_t* length)
{
    // The four bytes are the opcode with its Incomplete bit, a reserved byte and the two bytes of
    // fragments left.
    const TARN_RESULT result = read(env, t, t->header + COE_INFO_OPCODE_OFFSET, 4);
    if (result != TARN_S_OK) {
        return result;
    }
    t->header_length = COE_INFO_HEADER_SIZE;
    // Masking removes the Incomplete bit, and the two lines below clear the reserved byte and the
    // fragment count. The slave then sees a request that is complete in one packet, whatever the
    // caller put there.
    t->header[COE_INFO_OPCODE_OFFSET] &= COE_INFO_OPCODE_MASK;
    t->header[3] = 0;
    store_u16(t->header + 4, 0);
    t->info_opcode = t->header[COE_INFO_OPCODE_OFFSET];
    switch (t->info_opcode) {
    case COE_INFO_OD_LIST_REQUEST:
        t->send = step_info_list;
        break;
    case COE_INFO_OBJECT_DESCRIPTION_REQUEST:
        t->send = step_info_object;
        break;
    case COE_INFO_ENTRY_DESCRIPTION_REQUEST:
        t->send = step_info_entry;
        break;
    default:
        raise(env, t, TARN_EVT_COE_WRONG_OPCODE, t->info_opcode << 16 | t->service);
        return TARN_E_MBX_PROTOCOL_HEADER;
    }
    return t->send(env, t, packet, capacity, length);
}

// The common end of the three information requests. Each has read its own parameters straight into
// the packet behind the place of the header, which is copied in last; size is those parameters
// plus the six header bytes.
TARN_RESULT info_request_ready(TARN_COE_TRANSFER* t, std::uint8_t* packet, std::uint32_t size,
                               std::uint32_t* length)
{
    std::memcpy(packet, t->header, COE_INFO_HEADER_SIZE);
    *length = size;
    t->send = nullptr;
    t->receive = step_info_answer;
    return TARN_S_OK;
}

TARN_RESULT step_info_list(TARN_ENV* env, TARN_COE_TRANSFER* t, std::uint8_t* packet, std::uint32_t,
                           std::uint32_t* length)
{
    const TARN_RESULT result = read(env, t, packet + COE_INFO_HEADER_SIZE, 2);
    if (result != TARN_S_OK) {
        return result;
    }
    // The list type can be checked only once it has been read, which is before the packet is
    // released for sending. Types 0 to 5 pass.
    const std::uint16_t list = load_u16(packet + COE_INFO_HEADER_SIZE);
    if (list > 5) {
        raise(env, t, TARN_EVT_COE_WRONG_LIST_TYPE, list);
        return TARN_E_MBX_PROTOCOL_HEADER;
    }
    // The first answer repeats the list type behind the six header bytes, so its data start at
    // byte 8. Later fragments do not, and their data start at byte 6.
    t->first_answer_header = 8;
    t->fragment_offset = COE_INFO_HEADER_SIZE;
    return info_request_ready(t, packet, 8, length);
}

TARN_RESULT step_info_object(TARN_ENV* env, TARN_COE_TRANSFER* t, std::uint8_t* packet,
                             std::uint32_t, std::uint32_t* length)
{
    const TARN_RESULT result = read(env, t, packet + COE_INFO_HEADER_SIZE, 2);
    if (result != TARN_S_OK) {
        return result;
    }
    // Kept for the events, which name the object. The subindex stays 0 from coe_sdo_start, as an
    // object description has none.
    t->index = load_u16(packet + COE_INFO_HEADER_SIZE);
    t->first_answer_header = 8;
    // Every further fragment continues the data right behind its SDO-information header.
    t->fragment_offset = COE_INFO_HEADER_SIZE;
    return info_request_ready(t, packet, 8, length);
}

TARN_RESULT step_info_entry(TARN_ENV* env, TARN_COE_TRANSFER* t, std::uint8_t* packet,
                            std::uint32_t, std::uint32_t* length)
{
    const TARN_RESULT result = read(env, t, packet + COE_INFO_HEADER_SIZE, 4);
    if (result != TARN_S_OK) {
        return result;
    }
    // The parameters are Index, Subindex and value info: four bytes, which make the packet ten
    // bytes long.
    t->index = load_u16(packet + COE_INFO_HEADER_SIZE);
    t->subindex = packet[COE_INFO_HEADER_SIZE + 2];
    // Six header bytes, the Index and the Subindex make 9. The value info byte behind them counts
    // as data, so the caller gets it even outside mailbox form.
    t->first_answer_header = 9;
    t->fragment_offset = COE_INFO_HEADER_SIZE;
    return info_request_ready(t, packet, 10, length);
}

// The answer's OpCode must be the request's plus one.
bool info_answer_matches(TARN_ENV* env, TARN_COE_TRANSFER* t, const std::uint8_t* packet)
{
    // A list request with opcode 1 is answered by 2, an object description with 3 by 4, an entry
    // description with 5 by 6. For any other opcode an event is raised, and both callers ignore
    // the packet.
    const std::uint32_t expected = t->info_opcode + 1;
    const std::uint8_t opcode = coe_info_opcode(packet);
    if (opcode == expected) {
        return true;
    }
    raise(env, t, TARN_EVT_COE_UNEXPECTED_OPCODE,
          (expected << 8 | opcode) << 16 | COE_SERVICE_SDO_INFORMATION);
    return false;
}

// Incomplete announces a further fragment, for every answer: a name longer than a mailbox comes
// in several.
bool info_more_follows(const TARN_COE_TRANSFER*, const std::uint8_t* packet)
{
    return coe_info_incomplete(packet);
}

TARN_RESULT step_info_answer(TARN_ENV* env, TARN_COE_TRANSFER* t, const std::uint8_t* packet,
                             std::uint32_t, std::uint32_t length)
{
    // Passing 0 leaves the opcode to info_answer_matches. The minimum is the header of the first
    // answer, so the length minus head below cannot wrap.
    TARN_RESULT result =
        check(env, t, packet, length, COE_SERVICE_SDO_INFORMATION, 0, t->first_answer_header);
    if (result != TARN_S_OK) {
        return result;
    }
    if (!info_answer_matches(env, t, packet)) {
        return TARN_S_NO_MORE_ITEMS;
    }
    const std::uint32_t head = t->first_answer_header;
    result = answer(env, t, packet, head, packet + head, length - head);
    if (result != TARN_S_OK) {
        return result;
    }
    // Taken from the first answer and counted down from there; the counts that later fragments
    // carry are not used.
    t->fragments = coe_info_fragments_left(packet);
    if (info_more_follows(t, packet)) {
        // Only the receive step changes. The slave sends the remaining fragments without being
        // asked, so no send step is installed between them.
        t->receive = step_info_fragment;
    } else {
        finish(env, t);
    }
    return TARN_S_OK;
}

TARN_RESULT step_info_fragment(TARN_ENV* env, TARN_COE_TRANSFER* t, const std::uint8_t* packet,
                               std::uint32_t, std::uint32_t length)
{
    TARN_RESULT result =
        check(env, t, packet, length, COE_SERVICE_SDO_INFORMATION, 0, t->fragment_offset);
    if (result != TARN_S_OK) {
        return result;
    }
    if (!info_answer_matches(env, t, packet)) {
        return TARN_S_NO_MORE_ITEMS;
    }
    // No more fragments than the first answer announced.
    if (t->fragments == 0) {
        // If the first answer announced 2 fragments, two more packets are taken and a third ends
        // the transfer. This comes before the write, so the surplus data do not reach the answer.
        return fail_length_mismatch(env, t);
    }
    const std::uint32_t at = t->fragment_offset;
    result = answer(env, t, nullptr, 0, packet + at, length - at);
    if (result != TARN_S_OK) {
        return result;
    }
    // Counted after the write, so a fragment that is offered again because the answer was full is
    // not counted twice.
    --t->fragments;
    // The Incomplete bit decides when the answer ends; the count serves as an upper bound.
    if (!info_more_follows(t, packet)) {
        finish(env, t);
    }
    return TARN_S_OK;
}

// ---- J: a packet the slave sent on its own
// --------------------------------------------------------

TARN_RESULT step_unsolicited(TARN_ENV* env, TARN_COE_TRANSFER* t, const std::uint8_t* packet,
                             std::uint32_t, std::uint32_t length)
{
    // Too short to say what it is: the exchange made for the packet ends with it, as no later
    // packet can be its own.
    if (length < COE_SDO_SEGMENT_HEADER_SIZE) {
        // No send step ran for this transfer, so the service reported here is the 0 set by
        // coe_sdo_start.
        raise(env, t, TARN_EVT_COE_TOO_SHORT, t->service);
        return TARN_E_MBX_DATA_TOO_SHORT;
    }
    // An emergency is the one service taken without a request. Anything else is an error and not
    // ignored, because this transfer was made for just this packet.
    if (coe_service(packet) != COE_SERVICE_EMERGENCY) {
        return TARN_E_MBX_PROTOCOL_HEADER;
    }
    if (length < COE_EMERGENCY_SIZE) {
        raise(env, t, TARN_EVT_COE_TOO_SHORT, COE_SERVICE_EMERGENCY);
        return TARN_E_MBX_LENGTH_INCONSISTENT;
    }
    // The packet is passed on whole, with its CoE header and any bytes beyond the emergency's own
    // size. The null head means that no mailbox prefix is added, whatever the form.
    const TARN_RESULT result = answer(env, t, nullptr, 0, packet, length);
    if (result != TARN_S_OK) {
        return result;
    }
    finish(env, t);
    return TARN_S_OK;
}

// The request's time-out counts from the engine's first step on: true once it has run out.
bool timed_out(TARN_ENV* env, TARN_COE_TRANSFER* t)
{
    if (t->io->clock == nullptr) {
        return false;
    }
    std::uint64_t timeout = 0;
    const std::uint64_t now = t->io->clock(env, t, &timeout);
    // A clock that reads 0, a time-out of 0 and one with all bits set each mean no limit, so the
    // deadline is neither set nor tested.
    if (now == 0 || timeout == 0 || timeout == ~std::uint64_t{0}) {
        return false;
    }
    // An ends_at of 0 means the deadline is not set yet. A first call at time 1000 with a time-out
    // of 500 sets 1500; a call at 1500 still passes and one at 1501 does not.
    if (t->ends_at == 0) {
        t->ends_at = now + timeout;
        return false;
    }
    return now > t->ends_at;
}

// ---- the io of a mailbox exchange
// -----------------------------------------------------------------

TARN_MAILBOX_EXCHANGE* exchange_of(const TARN_COE_TRANSFER* t)
{
    // Valid only for transfers started with coe_sdo_stream_io, whose io_context has to be the
    // mailbox exchange.
    return static_cast<TARN_MAILBOX_EXCHANGE*>(t->io_context);
}

TARN_RESULT stream_read_request(TARN_ENV* env, TARN_COE_TRANSFER* t, std::uint8_t* data,
                                std::uint32_t n)
{
    std::uint32_t available = 0;
    const TARN_RESULT result = mailbox_exchange_read(env, exchange_of(t), data, n, &available);
    // Only a request that is really too short raises the event. A read that has to wait for more
    // bytes returns its result quietly, as it will be tried again.
    if (result == TARN_E_MBX_DATA_TOO_SHORT) {
        t->io->raise(env, TARN_EVT_MAILBOX_DATA_SHORT,
                     std::uint32_t{MAILBOX_TYPE_COE} << 16 | t->slave, n, available);
    }
    return result;
}

TARN_RESULT stream_read_request_some(TARN_ENV* env, TARN_COE_TRANSFER* t, std::uint8_t* data,
                                     std::uint32_t n, std::uint32_t* count)
{
    // Raises nothing itself: read_data judges the count and raises the event for a short request.
    return mailbox_exchange_read_some(env, exchange_of(t), data, n, count);
}

TARN_RESULT stream_write_answer(TARN_ENV* env, TARN_COE_TRANSFER* t, const std::uint8_t* data,
                                std::uint32_t n)
{
    return mailbox_exchange_write_answer(env, exchange_of(t), data, n);
}

void stream_fail_with_error_data(TARN_ENV* env, TARN_COE_TRANSFER* t)
{
    mailbox_exchange_fail_with_error_data(env, exchange_of(t));
}

void stream_finish(TARN_ENV* env, TARN_COE_TRANSFER* t)
{
    mailbox_exchange_complete(env, exchange_of(t));
}

void stream_raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2,
                  std::uint32_t p3)
{
    (void)service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

// The master's local time of the latest mailbox step and the stream's time-out.
std::uint64_t stream_clock(TARN_ENV*, TARN_COE_TRANSFER* t, std::uint64_t* timeout)
{
    const TARN_MAILBOX_STREAM_END* end = exchange_of(t)->end;
    // An exchange without a stream or router has no clock. The two zeros returned here switch the
    // time-out off in timed_out.
    if (end == nullptr || end->stream == nullptr || end->stream->router == nullptr) {
        *timeout = 0;
        return 0;
    }
    *timeout = end->stream->timeout;
    return end->stream->router->current_time;
}

// The exchange runs the record's steps while it has them.
void sync_exchange(TARN_MAILBOX_EXCHANGE* exchange, const TARN_COE_TRANSFER* t)
{
    // An exchange that is already done is left as it is, so no callback is put back into it after
    // its end.
    if (exchange->done != 0) {
        return;
    }
    // While a transfer runs, one of the two callbacks is set and the other null, in line with the
    // step that is due. Once the transfer is finished both are null.
    exchange->fill = t->send != nullptr ? coe_sdo_exchange_fill : nullptr;
    exchange->receive = t->receive != nullptr ? coe_sdo_exchange_receive : nullptr;
}

} // namespace

void coe_sdo_start(TARN_COE_TRANSFER* transfer, const TARN_COE_TRANSFER_IO* io, void* io_context,
                   std::uint16_t slave, std::uint8_t channel, std::uint32_t direction,
                   std::uint8_t expedited_enable)
{
    // Clears the whole record: toggle, remaining, ends_at and done start at 0. mailbox_form is
    // cleared too, so a caller who wants that form has to set it after this call.
    std::memset(transfer, 0, sizeof(*transfer));
    // Only the pointers are kept, so the io table and its context have to outlive the transfer.
    transfer->io = io;
    transfer->io_context = io_context;
    transfer->slave = slave;
    transfer->channel = channel;
    transfer->expedited_enable = expedited_enable;
    // A request of the master starts by sending. In the other direction there is nothing to send,
    // and the transfer waits for the one packet the slave sent on its own.
    if (direction == TARN_MAILBOX_FROM_MASTER) {
        transfer->send = step_service;
    } else {
        transfer->receive = step_unsolicited;
    }
}

TARN_RESULT coe_sdo_send(TARN_ENV* env, TARN_COE_TRANSFER* transfer, std::uint8_t* packet,
                         std::uint32_t capacity, std::uint32_t* length)
{
    // True both while an answer is awaited and after the end; the done field tells the two apart.
    if (transfer->send == nullptr) {
        return TARN_S_NO_MORE_ITEMS;
    }
    // Tested before the step runs. The error leaves the steps installed and does not finish the
    // transfer, so ending it is up to the caller.
    if (timed_out(env, transfer)) {
        return TARN_E_CALL_TIMEOUT;
    }
    // Every packet the engine builds needs the SDO frame's ten bytes.
    if (capacity < COE_SDO_FRAME_SIZE) {
        // The send steps rely on this check: they subtract ten or three from the capacity and
        // write a ten-byte frame without testing again.
        return TARN_E_MBX_LENGTH_INCONSISTENT;
    }
    return transfer->send(env, transfer, packet, capacity, length);
}

TARN_RESULT coe_sdo_receive(TARN_ENV* env, TARN_COE_TRANSFER* transfer, const std::uint8_t* packet,
                            std::uint32_t capacity, std::uint32_t length)
{
    if (transfer->receive == nullptr) {
        return TARN_S_NO_MORE_ITEMS;
    }
    // An answer that comes after the deadline is refused without being looked at, even if it would
    // have completed the transfer.
    if (timed_out(env, transfer)) {
        return TARN_E_CALL_TIMEOUT;
    }
    return transfer->receive(env, transfer, packet, capacity, length);
}

// The functions are matched to the table's fields by position, so their order has to follow the
// declaration of TARN_COE_TRANSFER_IO.
const TARN_COE_TRANSFER_IO coe_sdo_stream_io = {
    stream_read_request, stream_read_request_some,
    stream_write_answer, stream_fail_with_error_data,
    stream_finish,       stream_raise,
    stream_clock,
};

TARN_RESULT coe_sdo_exchange_fill(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                                  std::uint8_t* buffer, std::uint32_t capacity,
                                  std::uint32_t* length)
{
    // The exchange's context has to be the transfer record, while that record's io_context leads
    // back to the exchange; both links are needed for stream transfers.
    auto* t = static_cast<TARN_COE_TRANSFER*>(exchange->context);
    const TARN_RESULT result = coe_sdo_send(env, t, buffer, capacity, length);
    // Done after errors too, since one call can pass through several steps before it stops, and
    // the exchange has to follow the step that is installed now.
    sync_exchange(exchange, t);
    return result;
}

TARN_RESULT coe_sdo_exchange_receive(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                                     const std::uint8_t* data, std::uint32_t capacity,
                                     std::uint32_t length)
{
    auto* t = static_cast<TARN_COE_TRANSFER*>(exchange->context);
    const TARN_RESULT result = coe_sdo_receive(env, t, data, capacity, length);
    // A taken answer usually hands the turn back to sending, so fill may be set again here. An
    // ignored packet leaves both callbacks as they were.
    sync_exchange(exchange, t);
    return result;
}
