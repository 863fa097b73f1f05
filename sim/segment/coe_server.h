// The CoE mailbox server of a simulated slave: SDO upload and download (expedited, normal and
// segmented, complete access where the device offers it), SDO information and emergencies, over
// the object dictionary of the slave's description (with the PDO assignment and mapping objects
// made from the described PDOs where the dictionary lacks them). The values live here: what the
// master writes stays until the segment is torn down, and the PDO assignment and mapping it leaves
// decide the process data lengths that the slave expects at PRE-OP to SAFE-OP.
#pragma once

#include "sim/segment/segment.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarn::sim {

// SDO abort codes the server answers with.
enum SdoAbortCode : std::uint32_t {
    SDO_ABORT_TOGGLE = 0x05030000,
    SDO_ABORT_COMMAND = 0x05040001,
    SDO_ABORT_UNSUPPORTED_ACCESS = 0x06010000,
    SDO_ABORT_WRITE_ONLY = 0x06010001,
    SDO_ABORT_READ_ONLY = 0x06010002,
    SDO_ABORT_SUBINDEX0_NOT_ZERO = 0x06010003,
    SDO_ABORT_NO_OBJECT = 0x06020000,
    SDO_ABORT_NOT_MAPPABLE = 0x06040041,
    SDO_ABORT_LENGTH = 0x06070010,
    SDO_ABORT_LENGTH_TOO_HIGH = 0x06070012,
    SDO_ABORT_LENGTH_TOO_LOW = 0x06070013,
    SDO_ABORT_NO_SUBINDEX = 0x06090011,
    SDO_ABORT_VALUE_RANGE = 0x06090030,
    SDO_ABORT_VALUE_TOO_HIGH = 0x06090031,
    SDO_ABORT_STATE = 0x08000022,
};

class CoeServer final : public MailboxServer {
public:
    explicit CoeServer(const SlaveDescription& slave);

    void on_request(MailboxContext& context, const MailboxHeader& header,
                    std::span<const std::uint8_t> data) override;
    void on_frame(MailboxContext& context) override;
    bool process_data_lengths(std::uint16_t& outputs, std::uint16_t& inputs) const override;
    bool take_outputs(std::span<const std::uint8_t> outputs) override;
    bool make_inputs(std::span<std::uint8_t> inputs) override;

private:
    struct Entry {
        CoeEntry desc;
        std::vector<std::uint8_t> value;
    };
    struct Object {
        CoeObject desc; // entries moved into `entries`
        std::vector<Entry> entries;
    };
    // A transfer that goes on in segments.
    struct Transfer {
        bool active = false;
        bool complete_access = false;
        std::uint16_t index = 0;
        std::uint8_t subindex = 0;
        std::uint8_t toggle = 0;
        std::size_t expected = 0;   // download: complete size
        std::size_t offset = 0;     // upload: bytes sent
        std::uint32_t segments = 0; // segment requests taken so far
        std::vector<std::uint8_t> data;
    };

    void add_pdo_objects();
    void sdo_request(MailboxContext& context, std::span<const std::uint8_t> sdo);
    void upload_initiate(MailboxContext& context, std::span<const std::uint8_t> sdo);
    void upload_segment(MailboxContext& context, std::uint8_t command);
    void download_initiate(MailboxContext& context, std::span<const std::uint8_t> sdo);
    void download_segment(MailboxContext& context, std::span<const std::uint8_t> sdo);
    void sdo_information(MailboxContext& context, std::span<const std::uint8_t> body);
    // The emergencies due at the end of a frame, or (sdo not 0) with the sdo-th SDO request.
    void emergencies(MailboxContext& context, std::uint32_t sdo = 0);

    std::size_t reply_room(std::size_t overhead, std::size_t least) const;
    void send_sdo(MailboxContext& context, std::span<const std::uint8_t> sdo) const;
    void send_abort(MailboxContext& context, std::uint16_t index, std::uint8_t subindex,
                    std::uint32_t code);
    void send_info(MailboxContext& context, std::uint8_t opcode,
                   std::span<const std::uint8_t> payload) const;

    Object* find(std::uint16_t index);
    const Object* find(std::uint16_t index) const;
    static Entry* find_entry(Object& object, std::uint8_t subindex);
    static const Entry* find_entry(const Object& object, std::uint8_t subindex);
    // The fault script's abort code for this phase of a transfer (0: none); `last` tells whether
    // the segment is the transfer's last.
    std::uint32_t scripted_abort(const MailboxContext& context, std::uint16_t index,
                                 std::uint8_t subindex, bool write, SdoPhase phase,
                                 std::uint32_t segment, bool last) const;
    struct Found {
        const Object* object = nullptr;
        const Entry* entry = nullptr; // null with complete access
    };
    std::uint32_t check_address(const MailboxContext& context, std::uint16_t index,
                                std::uint8_t subindex, bool complete_access, bool write,
                                Found& found) const;
    static std::size_t complete_bits(const Object& object, std::uint8_t subindex,
                                     std::uint8_t highest);
    static std::uint32_t access_error(const Object& object, const Entry& entry, bool write,
                                      AlState state);
    // The bytes an upload of this address returns, or an abort code.
    std::uint32_t read(const MailboxContext& context, std::uint16_t index, std::uint8_t subindex,
                       bool complete_access, std::vector<std::uint8_t>& out) const;
    // Checks a download completely, then takes it; returns 0 or an abort code.
    std::uint32_t write(const MailboxContext& context, std::uint16_t index, std::uint8_t subindex,
                        bool complete_access, std::span<const std::uint8_t> data);
    std::uint32_t check_value(const Object& object, const Entry& entry,
                              std::span<const std::uint8_t> value, bool whole_object) const;
    // One entry of the process data: the object it names (index 0: a gap), its bit length and
    // where it starts in the SyncManager's buffer.
    struct Mapped {
        std::uint16_t index = 0;
        std::uint8_t subindex = 0;
        std::uint8_t bits = 0;
        std::size_t bit = 0;
    };
    std::vector<Mapped> layout(std::uint16_t assign_index, const std::vector<Pdo>& pdos,
                               std::size_t& bits) const;
    std::uint16_t assigned_bytes(std::uint16_t assign_index, const std::vector<Pdo>& pdos) const;

    std::vector<Object> objects_; // sorted by index
    std::vector<Pdo> rx_pdos_;
    std::vector<Pdo> tx_pdos_;
    std::uint16_t reply_size_ = 0; // the read mailbox: what one reply may hold, header included
    std::uint8_t details_ = 0;     // SII CoE details (SDO info, complete access ...)
    Transfer upload_;
    Transfer download_;
    std::vector<bool> emergency_sent_;
    std::uint32_t sdo_requests_ = 0; // SDO requests taken
    std::uint64_t input_count_ = 0; // input buffers made
    // The assignment objects were made from the described PDOs (no dictionary held them).
    bool made_rx_assignment_ = false;
    bool made_tx_assignment_ = false;
};

} // namespace tarn::sim
