// A master of the tests' own that knows the segment only through its frames: every frame is laid
// out with base/ethercat_wire.h, the SII is read through the EEPROM interface, mailboxes through
// SM0/SM1, and CoE transfers are built byte by byte as the standard describes them.
#pragma once

#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "sim/description/sii.h"
#include "sim/segment/segment.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace tarn::sim::test {

// Turns register, mailbox and SDO accesses into single-datagram frames and checks the answers on
// the way. The calls stack up: upload and download build CoE requests, mailbox_write and
// mailbox_read carry them, and fpwr, fprd and bwr put them into datagram, which hands the frame to
// the exchange function. Station addresses have to be assigned before a slave can be reached by
// station, and set_mailbox has to run before mailbox traffic, as the sizes and offsets are looked
// up there. Protocol surprises are recorded as test failures, while a missing answer or an abort
// comes back in the result.
struct SdoResult {
    // Set for an abort too, so a caller can tell a refused transfer (answered, abort not 0) from a
    // server that stayed silent.
    bool answered = false;
    std::uint32_t abort = 0; // abort code, 0 when the transfer went through
    std::vector<std::uint8_t> data;
    std::size_t segments = 0; // segments the server answered (not counting an abort)
};

// Expedited carries one to four bytes inside the request, Normal puts all data behind the size in
// one packet, and Segmented announces just the size and sends the data in packets that follow.
enum class Download : std::uint8_t { Expedited, Normal, Segmented };

// One datagram index, one mailbox counter and one mailbox table serve all stations, so an instance
// keeps its sequence across slaves.
class WireMaster {
public:
    // Sends one frame and puts the answer in its place; false when none came back.
    using Exchange = std::function<bool(std::vector<std::uint8_t>& frame)>;

    // A master on the primary port of an in-process segment whose clock moves a microsecond
    // per frame.
    WireMaster(Segment& segment, std::uint64_t& now)
        : exchange_([&segment, &now](std::vector<std::uint8_t>& frame) {
              // The clock moves before the frame is processed, so polling alone lets simulated
              // time pass. Both segment and clock are held by reference and must outlive the
              // master.
              now += 1000;
              return segment.process_frame(frame.data(), frame.size(), SegmentPort::Primary) ==
                     FrameExit::Primary;
          })
    {
    }
    // A master on any wire.
    explicit WireMaster(Exchange exchange) : exchange_(std::move(exchange)) {}

    // One datagram in a frame of its own; `data` carries what is sent and, afterwards, what came
    // back. Returns the working counter (0 when the frame did not come back).
    std::uint16_t datagram(std::uint8_t command, std::uint32_t address,
                           std::vector<std::uint8_t>& data)
    {
        const auto length = static_cast<std::uint16_t>(data.size());
        // The vector starts zeroed, which also sets the working counter behind the data to 0
        // before the slaves count it up.
        std::vector<std::uint8_t> frame(base::FRAME_HEADER_SIZE + base::DATAGRAM_OVERHEAD +
                                        data.size());
        base::write_frame_header(frame.data(),
                                 static_cast<std::uint16_t>(base::DATAGRAM_OVERHEAD + length));
        std::uint8_t* dg = frame.data() + base::FRAME_HEADER_SIZE;
        base::write_datagram_header(dg, command, address, length, false);
        dg[base::DATAGRAM_INDEX_OFFSET] = index_++;
        std::copy(data.begin(), data.end(), dg + base::DATAGRAM_HEADER_SIZE);
        if (!exchange_(frame)) {
            return 0;
        }
        base::DatagramSpan span{};
        if (!base::read_datagram(frame.data(), frame.size(), base::FRAME_HEADER_SIZE, &span)) {
            return 0;
        }
        const std::uint8_t* answer = frame.data() + span.offset + base::DATAGRAM_HEADER_SIZE;
        // The answer is written over the request's bytes without resizing, which relies on the
        // slaves leaving the datagram's length as it was sent.
        std::copy(answer, answer + span.data_length, data.begin());
        return base::load_u16(answer + span.data_length);
    }
    static std::uint32_t station_address(std::uint16_t station, std::uint16_t ado)
    {
        // The station goes into the low half and the register into the high half: station 0x1001
        // and register 0x0130 give 0x01301001.
        return station | (std::uint32_t{ado} << 16);
    }
    // The data is taken by value because datagram overwrites it with what came back.
    std::uint16_t fpwr(std::uint16_t station, std::uint16_t ado, std::vector<std::uint8_t> data)
    {
        return datagram(base::FPWR, station_address(station, ado), data);
    }
    // Without an answer the returned bytes are zeros, which may also be a valid reading; pass
    // `wkc` where the two must be told apart.
    std::vector<std::uint8_t> fprd(std::uint16_t station, std::uint16_t ado, std::size_t size,
                                   std::uint16_t* wkc = nullptr)
    {
        std::vector<std::uint8_t> data(size, 0);
        const std::uint16_t got = datagram(base::FPRD, station_address(station, ado), data);
        if (wkc != nullptr) {
            *wkc = got;
        }
        return data;
    }
    std::uint16_t bwr(std::uint16_t ado, std::vector<std::uint8_t> data)
    {
        return datagram(base::BWR, std::uint32_t{ado} << 16, data);
    }

    // ---- start-up --------------------------------------------------------------------------

    // Counts the slaves and gives them the station addresses 0x1001, 0x1002, ...
    std::size_t assign_stations()
    {
        std::vector<std::uint8_t> type(1, 0);
        // Each slave adds one to the working counter of a broadcast read, so the counter is the
        // number of slaves.
        const std::uint16_t count = datagram(base::BRD, 0, type);
        for (std::uint16_t i = 0; i < count; ++i) {
            std::vector<std::uint8_t> address(2);
            base::store_u16(address.data(), station(i));
            // Every slave adds one to the position as the frame passes, and the one that sees 0 is
            // addressed. Slave 2 is therefore written as 0xFFFE. A counter other than 1 means that
            // not exactly one slave took its address.
            EXPECT_EQ(datagram(base::APWR,
                               static_cast<std::uint16_t>(0 - i) | (std::uint32_t{0x0010} << 16),
                               address),
                      1);
        }
        return count;
    }
    static std::uint16_t station(std::size_t position)
    {
        return static_cast<std::uint16_t>(0x1001 + position);
    }

    // The whole EEPROM, read through 0x0502-0x050F as far as word 0x3E says.
    std::vector<std::uint8_t> read_sii(std::uint16_t station)
    {
        // Reads the 4 or 8 bytes at a word address into `out`. False when the command is not
        // taken, an error bit is set or the interface stays busy for 100 polls.
        auto word_at = [&](std::uint32_t word, std::vector<std::uint8_t>& out) {
            // The read command 0x0100 in little-endian order, followed by four bytes for the word
            // address, so command and address go out in one write.
            std::vector<std::uint8_t> command = {0x00, 0x01, 0, 0, 0, 0};
            base::store_u32(command.data() + 2, word);
            if (fpwr(station, 0x0502, command) != 1) {
                return false;
            }
            for (int poll = 0; poll < 100; ++poll) {
                const auto status = base::load_u16(fprd(station, 0x0502, 2).data());
                if ((status & 0x8000) == 0) {
                    // Error bits count only once the busy bit 0x8000 is gone, as the status is not
                    // final before.
                    if ((status & 0x6000) != 0) {
                        return false;
                    }
                    // Status bit 0x0040 says that the slave delivers 8 bytes per read instead of
                    // 4; the loop below advances by whatever came.
                    out = fprd(station, 0x0508, (status & 0x0040) != 0 ? 8 : 4);
                    return true;
                }
            }
            return false;
        };
        std::vector<std::uint8_t> chunk;
        std::vector<std::uint8_t> image;
        if (!word_at(0x3E, chunk)) {
            ADD_FAILURE() << "EEPROM of station " << station << " does not answer";
            return image;
        }
        // The word holds the size in kilobits less one, and a kilobit is 128 bytes: a value of 15
        // means 16 * 128 = 2048 bytes.
        const std::size_t bytes = (std::size_t{base::load_u16(chunk.data())} + 1) * 128;
        while (image.size() < bytes) {
            if (!word_at(static_cast<std::uint32_t>(image.size() / 2), chunk)) {
                ADD_FAILURE() << "EEPROM read failed at byte " << image.size();
                break;
            }
            image.insert(image.end(), chunk.begin(), chunk.end());
        }
        // After a failed read the image keeps the length it reached, instead of being filled up
        // with zeros.
        image.resize(std::min(image.size(), bytes));
        return image;
    }

    // Requests a state of every slave; true when each reached it.
    bool request_state(std::uint8_t state, std::size_t count)
    {
        bwr(0x0120, {state, 0});
        // Gives up after 50 rounds. A round stops reading at the first slave that is not there
        // yet, and with a count of 0 the first round succeeds.
        for (int frames = 0; frames < 50; ++frames) {
            bool all = true;
            for (std::size_t i = 0; i < count; ++i) {
                // The mask keeps the error bit 0x10 along with the state, so a slave in state 4
                // with an error reads 0x14 and does not pass as 4.
                all = all && (fprd(station(i), 0x0130, 1)[0] & 0x1F) == state;
            }
            if (all) {
                return true;
            }
        }
        return false;
    }
    std::uint16_t al_status_code(std::uint16_t station)
    {
        return base::load_u16(fprd(station, 0x0134, 2).data());
    }

    // ---- mailbox ---------------------------------------------------------------------------

    struct Mailbox {
        // "Out" is what the master writes (SM0), "in" what it reads (SM1).
        std::uint16_t out_offset = 0, out_size = 0, in_offset = 0, in_size = 0;
    };
    void set_mailbox(std::uint16_t station, const Mailbox& mailbox)
    {
        mailboxes_[station] = mailbox;
        // Two sync manager entries of 8 bytes each, written together from 0x0800. Control byte
        // 0x26 makes a mailbox the master writes, 0x22 one it reads, and the 0x01 in byte 6 of
        // each entry switches it on.
        std::vector<std::uint8_t> sm(16, 0);
        base::store_u16(sm.data(), mailbox.out_offset);
        base::store_u16(sm.data() + 2, mailbox.out_size);
        sm[4] = 0x26;
        sm[6] = 0x01;
        base::store_u16(sm.data() + 8, mailbox.in_offset);
        base::store_u16(sm.data() + 10, mailbox.in_size);
        sm[12] = 0x22;
        sm[14] = 0x01;
        EXPECT_EQ(fpwr(station, 0x0800, sm), 1);
    }
    // Asking for a station that was never set adds an entry with all sizes 0, and a write to such
    // a station then fails the size check.
    const Mailbox& mailbox(std::uint16_t station) { return mailboxes_[station]; }

    // Writes one mailbox packet of `type` with this data (a fresh counter each time).
    bool mailbox_write(std::uint16_t station, std::uint8_t type,
                       const std::vector<std::uint8_t>& data)
    {
        const Mailbox& m = mailboxes_[station];
        // The packet fills the whole mailbox however short the data, because the sync manager
        // passes the mailbox on when its last byte is written.
        std::vector<std::uint8_t> packet(m.out_size, 0);
        if (data.size() + 6 > packet.size()) {
            ADD_FAILURE() << "request larger than the mailbox";
            return false;
        }
        base::store_u16(packet.data(), static_cast<std::uint16_t>(data.size()));
        // Runs 1 to 7 and back to 1, leaving out 0: after 7 comes 7 % 7 + 1 = 1. A repeated
        // counter would mark the packet as a repetition of the last one.
        counter_ = static_cast<std::uint8_t>(counter_ % 7 + 1);
        packet[5] = static_cast<std::uint8_t>(type | (counter_ << 4));
        std::copy(data.begin(), data.end(), packet.begin() + 6);
        return fpwr(station, m.out_offset, packet) == 1;
    }
    // The next packet from the read mailbox (header and data), or empty after `polls` frames.
    std::vector<std::uint8_t> mailbox_read(std::uint16_t station, int polls = 20)
    {
        const Mailbox& m = mailboxes_[station];
        for (int i = 0; i < polls; ++i) {
            std::uint16_t wkc = 0;
            // The full size is read, since reading the last byte is what frees the mailbox for the
            // next packet. An empty mailbox does not answer, which shows as a working counter of
            // 0.
            auto packet = fprd(station, m.in_offset, m.in_size, &wkc);
            if (wkc == 1) {
                // Cuts the padding behind the announced length; the smaller of the two sizes is
                // taken, so a wrong length cannot make the packet grow.
                packet.resize(
                    std::min<std::size_t>(packet.size(), 6u + base::load_u16(packet.data())));
                return packet;
            }
        }
        return {};
    }
    // The next CoE packet that is not an emergency; emergencies met on the way are kept.
    std::vector<std::uint8_t> coe_read(std::uint16_t station)
    {
        for (;;) {
            // An empty result ends the loop as well, and packets of other mailbox types are handed
            // back as they are. The CoE service sits in the upper four bits of byte 7, where 1 is
            // an emergency.
            auto packet = mailbox_read(station);
            if (packet.size() >= 8 && (packet[5] & 0x0F) == MAILBOX_TYPE_COE &&
                (packet[7] >> 4) == 1) {
                emergencies.push_back(packet);
                continue;
            }
            return packet;
        }
    }

    // ---- CoE -------------------------------------------------------------------------------

    static std::vector<std::uint8_t> sdo(std::uint8_t command, std::uint16_t index,
                                         std::uint8_t subindex, std::uint32_t value = 0)
    {
        // 0x00, 0x20 is the CoE header for service 2, an SDO request. Command, index, subindex and
        // four value bytes bring the whole to 10 bytes.
        std::vector<std::uint8_t> b = {0x00, 0x20, command, 0, 0, subindex, 0, 0, 0, 0};
        base::store_u16(b.data() + 3, index);
        base::store_u32(b.data() + 6, value);
        return b;
    }
    // Reads the answer to an SDO request: an abort or the server's response (service 3).
    bool sdo_answer(std::uint16_t station, std::vector<std::uint8_t>& packet, SdoResult& result)
    {
        // Offsets in the packet: 6 CoE header, 8 command, 9 index, 11 subindex, 12 value, so 16
        // bytes are the least an SDO answer has. An abort also returns false, but with `answered`
        // set.
        packet = coe_read(station);
        if (packet.size() < 16 || (packet[5] & 0x0F) != MAILBOX_TYPE_COE) {
            return false;
        }
        result.answered = true;
        if ((packet[7] >> 4) == 2 && packet[8] == 0x80) {
            result.abort = base::load_u32(packet.data() + 12);
            return false;
        }
        return (packet[7] >> 4) == 3;
    }

    // Follows whichever form the server picks: data within the response, all data behind the size,
    // or further segments until the announced size is reached.
    SdoResult upload(std::uint16_t station, std::uint16_t index, std::uint8_t subindex,
                     bool complete_access = false)
    {
        SdoResult result;
        mailbox_write(
            station, MAILBOX_TYPE_COE,
            sdo(static_cast<std::uint8_t>(0x40 | (complete_access ? 0x10 : 0)), index, subindex));
        std::vector<std::uint8_t> p;
        if (!sdo_answer(station, p, result)) {
            return result;
        }
        const std::uint8_t command = p[8];
        if ((command & 0xE0) != 0x40) {
            ADD_FAILURE() << "not an upload response: " << int{command};
            return result;
        }
        if ((command & 0x02) != 0) {
            // Bits 2 and 3 count the unused bytes when bit 0 is set: command 0x4B has 2 unused and
            // so 2 bytes of data. Without bit 0 all four are taken.
            const std::size_t size = (command & 0x01) != 0 ? 4 - ((command >> 2) & 3) : 4;
            result.data.assign(p.begin() + 12, p.begin() + 12 + static_cast<std::ptrdiff_t>(size));
            return result;
        }
        const std::size_t size = base::load_u32(p.data() + 12);
        result.data.assign(p.begin() + 16, p.end());
        std::uint8_t toggle = 0;
        while (result.data.size() < size) {
            // The toggle bit alternates the request between 0x60 and 0x70, and the answer must
            // carry the same bit.
            mailbox_write(
                station, MAILBOX_TYPE_COE,
                {0x00, 0x20, static_cast<std::uint8_t>(0x60 | (toggle << 4)), 0, 0, 0, 0, 0, 0, 0});
            if (!sdo_answer(station, p, result)) {
                return result;
            }
            const std::uint8_t seg = p[8];
            EXPECT_EQ(seg & 0xE0, 0x00) << "segment response";
            EXPECT_EQ((seg >> 4) & 1, toggle) << "toggle of segment " << result.segments;
            // The length covers the CoE header and the command byte, hence minus 3. Segments are
            // padded to at least 7 data bytes, so only at exactly 7 do bits 1 to 3 tell the unused
            // ones: command 0x09 leaves 7 - 4 = 3.
            const std::size_t length = base::load_u16(p.data()) - 3;
            const std::size_t bytes = length == 7 ? 7 - ((seg >> 1) & 7) : length;
            result.data.insert(result.data.end(), p.begin() + 9,
                               p.begin() + 9 + static_cast<std::ptrdiff_t>(bytes));
            ++result.segments;
            toggle ^= 1;
            // The server's last-segment bit ends the loop even when bytes are missing; the size
            // check below then reports it.
            if ((seg & 0x01) != 0) {
                break;
            }
        }
        EXPECT_EQ(result.data.size(), size) << "uploaded bytes against the announced size";
        return result;
    }

    // A download in the given way; `segment_bytes` bounds the data of one segment (0: as much
    // as the mailbox holds).
    SdoResult download(std::uint16_t station, std::uint16_t index, std::uint8_t subindex,
                       const std::vector<std::uint8_t>& data, Download how,
                       bool complete_access = false, std::size_t segment_bytes = 0)
    {
        SdoResult result;
        const std::uint8_t ca = complete_access ? 0x10 : 0x00;
        std::vector<std::uint8_t> request;
        if (how == Download::Expedited) {
            // Takes one to four bytes; the unused count goes into bits 2 and 3, so two bytes give
            // 0x23 | 0x08 = 0x2B.
            request = sdo(static_cast<std::uint8_t>(0x23 | ca | ((4 - data.size()) << 2)), index,
                          subindex);
            std::copy(data.begin(), data.end(), request.begin() + 6);
        } else {
            request = sdo(static_cast<std::uint8_t>(0x21 | ca), index, subindex,
                          static_cast<std::uint32_t>(data.size()));
            if (how == Download::Normal) {
                request.insert(request.end(), data.begin(), data.end());
            }
        }
        mailbox_write(station, MAILBOX_TYPE_COE, request);
        std::vector<std::uint8_t> p;
        if (!sdo_answer(station, p, result)) {
            return result;
        }
        EXPECT_EQ(p[8], 0x60) << "download response";
        if (how != Download::Segmented) {
            return result;
        }
        // Mailbox header (6) and CoE header with command byte (3) come off: a mailbox of 128 bytes
        // carries 119 per segment.
        const std::size_t room = mailboxes_[station].out_size - 6u - 3u;
        const std::size_t most = segment_bytes != 0 ? std::min(segment_bytes, room) : room;
        std::size_t sent = 0;
        std::uint8_t toggle = 0;
        // The body runs at least once, so empty data still sends one closing segment, with command
        // (7 - 0) << 1 | 1 = 0x0F.
        do {
            const std::size_t now = std::min(most, data.size() - sent);
            const bool last = sent + now == data.size();
            std::vector<std::uint8_t> segment = {
                0x00, 0x20,
                static_cast<std::uint8_t>((toggle << 4) | (now < 7 ? (7 - now) << 1 : 0) |
                                          (last ? 1 : 0))};
            segment.insert(segment.end(), data.begin() + static_cast<std::ptrdiff_t>(sent),
                           data.begin() + static_cast<std::ptrdiff_t>(sent + now));
            // Short segments are padded to the 10 bytes of an SDO request; the unused count in the
            // command tells the server how many bytes are filler.
            segment.resize(std::max<std::size_t>(segment.size(), 10), 0);
            mailbox_write(station, MAILBOX_TYPE_COE, segment);
            if (!sdo_answer(station, p, result)) {
                return result;
            }
            EXPECT_EQ(p[8], 0x20 | (toggle << 4)) << "segment response";
            ++result.segments;
            sent += now;
            toggle ^= 1;
        } while (sent < data.size());
        return result;
    }

    // Whole packets with their mailbox header, in order of arrival. They collect only while
    // coe_read is looking for something else.
    std::vector<std::vector<std::uint8_t>> emergencies;

private:
    Exchange exchange_;
    std::uint8_t index_ = 0;
    std::uint8_t counter_ = 0;
    std::map<std::uint16_t, Mailbox> mailboxes_;
};

} // namespace tarn::sim::test
