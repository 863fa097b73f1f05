// The SoE mailbox server of a simulated drive (ETG.1000.6 and IEC 61800-7-304): eight drives
// (drive numbers 0 to 7), each with the same list of IDNs and values of its own. A read answers
// the addressed elements (data state, name, attribute, unit, minimum, maximum, value, default
// value, in that order) in one packet or in fragments that count down in FragmentsLeft; a write
// takes one packet or a chain of fragments (FragmentsLeft counting down by one from any start,
// 0xFFFF for a write of open length) and answers once its last fragment is in; the Error bit in a
// write request aborts the write that is being collected. Whatever the drive refuses it answers
// with the Error bit and the 2-byte error code of the standard.
//
// The IDNs of every drive:
//   S-0-0001 control unit cycle time (2 bytes, 125..65000 us)
//   S-0-0017 IDN list of all operation data (list of 2-byte IDNs, read only)
//   S-0-0036 velocity command value, S-0-0047 position command value (4 bytes each)
//   S-0-0095 diagnostic message (text, read only)
//   S-0-0099 reset class 1 diagnostic, a procedure command: writing 3 (set and enable) runs it
//            and the drive sends a command-execution notification with the data state 3
//   P-0-0001 a data buffer (a list of bytes of up to 128 KiB; a list past 64 KiB states 0xFFFF
//            as its current length)
//   P-0-0002 the slave-info test: writing n makes the drive send n slave-info packets that
//            carry its diagnostic message
#pragma once

#include "sim/segment/segment.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarn::sim {

class SoeServer final : public MailboxServer {
public:
    explicit SoeServer(const SlaveDescription& slave);

    void on_request(MailboxContext& context, const MailboxHeader& header,
                    std::span<const std::uint8_t> data) override;

    static constexpr std::size_t kDrives = 8;
    static constexpr std::uint16_t kDataBuffer = 0x8001;
    static constexpr std::uint16_t kSlaveInfoTest = 0x8002;
    static constexpr std::size_t kDataBufferCapacity = 0x20000;

private:
    struct Idn {
        std::uint16_t number = 0;
        std::string name;
        std::uint32_t attribute = 0;
        std::string unit;
        std::vector<std::uint8_t> value; // a list's items, without its length fields
        std::vector<std::uint8_t> minimum;
        std::vector<std::uint8_t> maximum;
        std::vector<std::uint8_t> default_value;
        std::size_t capacity = 0; // a list's most bytes
        bool writable = false;
        std::uint16_t data_state = 0;
    };
    struct Drive {
        std::vector<Idn> idns;
    };
    // A write whose fragments are being collected.
    struct Write {
        bool active = false;
        bool broken = false; // a fragment came out of order
        std::uint8_t drive = 0;
        std::uint16_t fragments_left = 0;
        std::vector<std::uint8_t> data;
    };

    void read(MailboxContext& context, std::span<const std::uint8_t> request);
    void write(MailboxContext& context, std::span<const std::uint8_t> request);
    // 0 or the error code; the element's bytes appended to out.
    std::uint16_t element(const Idn& idn, std::uint8_t element,
                          std::vector<std::uint8_t>& out) const;
    std::uint16_t take(MailboxContext& context, std::uint8_t drive, Idn& idn,
                       std::span<const std::uint8_t> value);
    Idn* find(std::uint8_t drive, std::uint16_t number);
    void send_error(MailboxContext& context, std::uint8_t opcode, std::uint8_t drive,
                    std::uint8_t elements, std::uint16_t idn, std::uint16_t code) const;

    std::array<Drive, kDrives> drives_;
    Write write_;
    std::size_t reply_room_ = 0; // SoE bytes one reply holds: the read mailbox less its header
};

} // namespace tarn::sim
