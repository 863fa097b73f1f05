// The frame scan of the message pools: which datagrams of a received frame cover a pool's window,
// read in place across the buffers of the driver's chain (each buffer's bytes, then those of its
// attached buffer, then the next buffer), copying only the header, the window and the working
// counter of a match; and the headers of a frame's datagrams read once, so that a pool whose window
// no datagram covers needs no scan of its own. Called directly; it allocates nothing and takes no
// lock.
#pragma once

#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "pktdrv/pktdrv.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// The window a pool watches: a command type and its address as the datagram header carries it
// (slave address in the low 16 bits and register offset in the high 16 bits, or a 32-bit logical
// address), and the number of data bytes it copies.
struct TARN_MSGPOOL_WINDOW {
    std::uint8_t command;
    std::uint32_t address;
    std::uint16_t size;
};

// Reads a frame's bytes in order over its chain; a read past the end fails and ends the scan.
class MsgPoolChainReader {
public:
    explicit MsgPoolChainReader(const TARN_FRAME_BUFFER* chain) : buffer_(chain) { settle(); }

    // Copies n bytes to out (or skips them when out is null); false when the frame ends first.
    bool take(std::uint8_t* out, std::size_t n)
    {
        while (n > 0) {
            if (current_ == nullptr) {
                return false;
            }
            const std::size_t left = current_->length - offset_;
            const std::size_t step = left < n ? left : n;
            if (out != nullptr) {
                std::memcpy(out, current_->data + offset_, step);
                out += step;
            }
            offset_ += step;
            n -= step;
            settle();
        }
        return true;
    }

private:
    // Moves on to the next part with bytes left: the attached buffer, then the next buffer of the
    // chain, up to the buffer that ends the frame.
    void settle()
    {
        while (buffer_ != nullptr) {
            if (current_ == nullptr) {
                current_ = buffer_;
                offset_ = 0;
            }
            if (current_->data != nullptr && offset_ < current_->length) {
                return;
            }
            if (current_ == buffer_ && buffer_->attached != nullptr) {
                current_ = buffer_->attached;
                offset_ = 0;
                continue;
            }
            const bool last = (buffer_->flags & TARN_FRAME_FLAG_END_OF_FRAME) != 0;
            buffer_ = last ? nullptr : buffer_->next;
            current_ = nullptr;
        }
        current_ = nullptr;
    }

    const TARN_FRAME_BUFFER* buffer_;
    const TARN_FRAME_BUFFER* current_ = nullptr;
    std::size_t offset_ = 0;
};

// Where a datagram of command, address and data length covers the window: the offset of the
// window in its data, or -1. The ends are computed wide, so a window at the top of the register
// or logical space never wraps around to match a datagram it lies outside.
constexpr std::int64_t msgpool_window_offset(const TARN_MSGPOOL_WINDOW& window,
                                             std::uint8_t command, std::uint32_t address,
                                             std::uint16_t length)
{
    if (command != window.command || command > 13) {
        return -1;
    }
    std::uint64_t pool_first = 0;
    std::uint64_t datagram_first = 0;
    switch (command) {
    // APRD, APWR, APRW, ARMW and BRD, BWR, BRW: only the register window counts. Every slave
    // counts the position field of these up as the frame passes, so a received datagram never
    // carries the address it was sent with.
    case 1:
    case 2:
    case 3:
    case 13:
    case 7:
    case 8:
    case 9:
        pool_first = window.address >> 16;
        datagram_first = address >> 16;
        break;
    case 10: // LRD, LWR, LRW: the logical window
    case 11:
    case 12:
        pool_first = window.address;
        datagram_first = address;
        break;
    default: // NOP, FPRD, FPWR, FPRW: the same station address, then the register window
        if ((window.address & 0xFFFFu) != (address & 0xFFFFu)) {
            return -1;
        }
        pool_first = window.address >> 16;
        datagram_first = address >> 16;
        break;
    }
    if (pool_first < datagram_first || pool_first + window.size > datagram_first + length) {
        return -1;
    }
    return static_cast<std::int64_t>(pool_first - datagram_first);
}

// One match as the scan hands it over: the datagram header and working counter; the payload was
// copied into the buffer that take() gave.
struct TARN_MSGPOOL_MATCH {
    std::uint8_t header[tarn::base::DATAGRAM_HEADER_SIZE];
    std::uint16_t wkc;
};

// Scans the frame of the chain for the window. For each datagram that covers it, sink.take(&p)
// gives a payload buffer of window.size bytes (false: the message is lost, the datagram skipped);
// a match that is read whole goes to sink.post(match) (false: it could not be kept), one whose
// frame ends early to sink.give_back(). Returns the number of messages posted.
template <typename Sink>
std::uint32_t msgpool_scan_frame(const TARN_MSGPOOL_WINDOW& window, const TARN_FRAME_BUFFER* chain,
                                 Sink& sink)
{
    MsgPoolChainReader reader(chain);
    if (!reader.take(nullptr, tarn::base::FRAME_HEADER_SIZE)) {
        return 0;
    }
    std::uint32_t posted = 0;
    for (;;) {
        TARN_MSGPOOL_MATCH match{};
        if (!reader.take(match.header, sizeof(match.header))) {
            return posted;
        }
        const std::uint8_t command = match.header[tarn::base::DATAGRAM_CMD_OFFSET];
        const std::uint32_t address =
            tarn::base::load_u32(match.header + tarn::base::DATAGRAM_ADDRESS_OFFSET);
        const std::uint16_t field =
            tarn::base::load_u16(match.header + tarn::base::DATAGRAM_LENGTH_OFFSET);
        const auto length = static_cast<std::uint16_t>(field & tarn::base::DATAGRAM_LENGTH_MASK);
        const std::int64_t offset = msgpool_window_offset(window, command, address, length);
        std::uint8_t* payload = nullptr;
        if (offset < 0 || !sink.take(&payload)) {
            if (!reader.take(nullptr, std::size_t{length} + tarn::base::WORKING_COUNTER_SIZE)) {
                return posted;
            }
        } else {
            const auto before = static_cast<std::size_t>(offset);
            std::uint8_t counter[tarn::base::WORKING_COUNTER_SIZE];
            if (!reader.take(nullptr, before) || !reader.take(payload, window.size) ||
                !reader.take(nullptr, length - before - window.size) ||
                !reader.take(counter, sizeof(counter))) {
                sink.give_back();
                return posted;
            }
            match.wkc = tarn::base::load_u16(counter);
            if (sink.post(match)) {
                ++posted;
            }
        }
        if ((field & tarn::base::DATAGRAM_MORE_FOLLOWS) == 0) {
            return posted;
        }
    }
}

// The command, address and data length of each datagram of a frame, in order, as a scan meets
// them: up to the first whose header the frame cuts short, or the one after which no more follow
// (that one counts even when its data is cut short). A frame of more datagrams than the table
// holds is left incomplete, and every window may match it.
inline constexpr std::uint32_t TARN_MSGPOOL_MAX_HEADERS = 128;

struct TARN_MSGPOOL_HEADERS {
    struct Datagram {
        std::uint8_t command;
        std::uint16_t length;
        std::uint32_t address;
    };
    std::uint32_t count = 0;
    bool complete = true;
    Datagram datagrams[TARN_MSGPOOL_MAX_HEADERS];
};

inline void msgpool_read_headers(const TARN_FRAME_BUFFER* chain, TARN_MSGPOOL_HEADERS& headers)
{
    headers.count = 0;
    headers.complete = true;
    MsgPoolChainReader reader(chain);
    if (!reader.take(nullptr, tarn::base::FRAME_HEADER_SIZE)) {
        return;
    }
    for (;;) {
        std::uint8_t header[tarn::base::DATAGRAM_HEADER_SIZE];
        if (!reader.take(header, sizeof(header))) {
            return;
        }
        if (headers.count == TARN_MSGPOOL_MAX_HEADERS) {
            headers.complete = false;
            return;
        }
        const std::uint16_t field =
            tarn::base::load_u16(header + tarn::base::DATAGRAM_LENGTH_OFFSET);
        TARN_MSGPOOL_HEADERS::Datagram& datagram = headers.datagrams[headers.count++];
        datagram.command = header[tarn::base::DATAGRAM_CMD_OFFSET];
        datagram.address = tarn::base::load_u32(header + tarn::base::DATAGRAM_ADDRESS_OFFSET);
        datagram.length = static_cast<std::uint16_t>(field & tarn::base::DATAGRAM_LENGTH_MASK);
        if (!reader.take(nullptr,
                         std::size_t{datagram.length} + tarn::base::WORKING_COUNTER_SIZE) ||
            (field & tarn::base::DATAGRAM_MORE_FOLLOWS) == 0) {
            return;
        }
    }
}

// False when no datagram of the headers covers the window: a scan of that frame for it would
// take, post and give back nothing.
inline bool msgpool_may_match(const TARN_MSGPOOL_WINDOW& window,
                              const TARN_MSGPOOL_HEADERS& headers)
{
    if (!headers.complete) {
        return true;
    }
    for (std::uint32_t i = 0; i < headers.count; ++i) {
        const TARN_MSGPOOL_HEADERS::Datagram& datagram = headers.datagrams[i];
        if (msgpool_window_offset(window, datagram.command, datagram.address, datagram.length) >=
            0) {
            return true;
        }
    }
    return false;
}
