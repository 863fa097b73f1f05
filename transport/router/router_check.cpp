// The check of a received frame before anything of it is delivered, and the count of the frames
// refused. A frame comes from the wire: whoever can put frames on the master's segment can send
// one, so its EtherCAT header, every datagram header and the more-follows chain are read against
// the frame's own length first, and a frame that breaks any of them is refused whole.
#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "pktdrv/pktdrv.h"
#include "runtime/events/event_count.h"
#include "runtime/events/eventhandler_services.h"
#include "tarn/tarn_result.h"
#include "transport/router/router.h"

namespace {

constexpr std::uint32_t kEventParseError = 0x1003000Au;

// The bytes of a frame that a chain of buffers holds, read across the buffers' seams.
class ChainBytes {
public:
    explicit ChainBytes(const TARN_FRAME_BUFFER* chain) : chain_(chain)
    {
        for (const TARN_FRAME_BUFFER* buffer = chain; buffer != nullptr; buffer = buffer->next) {
            length_ += buffer->length;
            if ((buffer->flags & TARN_FRAME_FLAG_END_OF_FRAME) != 0) {
                break;
            }
        }
    }
    std::uint64_t length() const { return length_; }
    // The byte at the offset; the caller keeps the offset below length().
    std::uint8_t at(std::uint64_t offset) const
    {
        for (const TARN_FRAME_BUFFER* buffer = chain_;; buffer = buffer->next) {
            if (offset < buffer->length) {
                return buffer->data[offset];
            }
            offset -= buffer->length;
        }
    }
    std::uint16_t u16(std::uint64_t offset) const
    {
        return static_cast<std::uint16_t>(at(offset) | at(offset + 1) << 8);
    }

private:
    const TARN_FRAME_BUFFER* chain_;
    std::uint64_t length_ = 0;
};

} // namespace

TarnFrameRefusal router_check_frame(const TARN_FRAME_BUFFER* chain)
{
    using namespace tarn::base;
    if (chain == nullptr) {
        return TarnFrameRefusal::bad_length;
    }
    const ChainBytes frame(chain);
    if (frame.length() < FRAME_HEADER_SIZE) {
        return TarnFrameRefusal::bad_length;
    }
    const unsigned ether_type = static_cast<unsigned>(frame.at(12)) << 8 | frame.at(13);
    const std::uint16_t header = frame.u16(ETHERNET_HEADER_SIZE);
    if (ether_type != ETHERTYPE_ETHERCAT ||
        (header >> ECAT_HEADER_TYPE_SHIFT) != ECAT_TYPE_DATAGRAMS) {
        return TarnFrameRefusal::not_ethercat;
    }
    // The datagrams end at the EtherCAT length; what lies behind it is the Ethernet padding.
    const std::uint64_t end = FRAME_HEADER_SIZE + (header & ECAT_HEADER_LENGTH_MASK);
    if (end > frame.length() || end < FRAME_HEADER_SIZE + DATAGRAM_OVERHEAD) {
        return TarnFrameRefusal::bad_length;
    }
    std::uint64_t offset = FRAME_HEADER_SIZE;
    for (;;) {
        if (end - offset < DATAGRAM_OVERHEAD) {
            // The previous datagram said that another follows, and there is no room for one.
            return TarnFrameRefusal::bad_chain;
        }
        const std::uint16_t field = frame.u16(offset + DATAGRAM_LENGTH_OFFSET);
        const std::uint64_t size = DATAGRAM_OVERHEAD + (field & DATAGRAM_LENGTH_MASK);
        if (size > end - offset) {
            return TarnFrameRefusal::bad_length;
        }
        offset += size;
        const bool more = (field & DATAGRAM_MORE_FOLLOWS) != 0;
        if (!more) {
            // The last datagram must end the EtherCAT length exactly.
            return offset == end ? TarnFrameRefusal::none : TarnFrameRefusal::bad_chain;
        }
    }
}

TARN_RESULT router_refusal_result(TarnFrameRefusal refusal)
{
    switch (refusal) {
    case TarnFrameRefusal::none:
        return TARN_S_OK;
    case TarnFrameRefusal::not_ethercat:
        return TARN_E_FRAME_TYPE;
    case TarnFrameRefusal::bad_length:
        return TARN_E_FRAME_SIZE;
    case TarnFrameRefusal::bad_chain:
    case TarnFrameRefusal::not_as_sent:
        break;
    }
    return TARN_E_FRAME_INTERNAL_DATA;
}

TarnFrameRefusal router_refusal_of(TARN_RESULT result)
{
    switch (result) {
    case TARN_E_FRAME_TYPE:
        return TarnFrameRefusal::not_ethercat;
    case TARN_E_FRAME_SIZE:
        return TarnFrameRefusal::bad_length;
    case TARN_E_FRAME_INTERNAL_DATA:
        return TarnFrameRefusal::bad_chain;
    default:
        return TarnFrameRefusal::not_as_sent;
    }
}

void router_count_refusal(TARN_ROUTER* router, TarnFrameRefusal refusal)
{
    TARN_ROUTER_REFUSALS& counts = router->master->refusals;
    counts.refused.fetch_add(1, std::memory_order_relaxed);
    switch (refusal) {
    case TarnFrameRefusal::not_ethercat:
        counts.not_ethercat.fetch_add(1, std::memory_order_relaxed);
        break;
    case TarnFrameRefusal::bad_length:
        counts.bad_length.fetch_add(1, std::memory_order_relaxed);
        break;
    case TarnFrameRefusal::bad_chain:
        counts.bad_chain.fetch_add(1, std::memory_order_relaxed);
        break;
    case TarnFrameRefusal::not_as_sent:
    case TarnFrameRefusal::none:
        counts.not_as_sent.fetch_add(1, std::memory_order_relaxed);
        break;
    }
}

void router_refuse_frame(TARN_ENV* env, TARN_ROUTER* router, TarnFrameRefusal refusal,
                         TARN_RESULT result)
{
    router_count_refusal(router, refusal);
    // A segment that sends junk sends it with every frame: counted, not one event a frame.
    tarn_event_raise_counted(env, kEventParseError, static_cast<std::uint32_t>(result), 0u, 0u);
}
