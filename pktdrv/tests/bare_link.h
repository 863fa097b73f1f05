// A segment reached through the packet driver alone, for the benchmarks that hold a master's
// exchanges against the floor of the same datagrams sent bare: one datagram per frame, each
// answer awaited (at most 5 s) before the next goes.
#pragma once

#include "pktdrv/tests/driver_loader.h"
#include "pktdrv/tests/frames.h"
#include "pktdrv/tests/inbox.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tarn::pktdrv::test {

class BareLink {
public:
    // The driver at library (its threads unpinned) and the adapter "sim:<segment>".
    BareLink(const std::string& library, const std::string& segment)
        : driver_(library, "DrvTxAffinity=0,DrvRxAffinity=0")
    {
        if (driver_.ok()) {
            adapter_ = driver_.open("sim:" + segment, &Inbox::on_receive, &inbox_);
        }
    }
    ~BareLink()
    {
        if (adapter_ != 0) {
            for (TARN_FRAME_BUFFER* left : inbox_.drain()) {
                driver_.release_chain(left);
            }
            driver_.table().close_adapter(driver_.context(), adapter_);
        }
    }
    BareLink(const BareLink&) = delete;
    BareLink& operator=(const BareLink&) = delete;

    bool ok() const { return adapter_ != 0; }

    // One datagram in a frame of its own; its working counter (-1 without an answer), the
    // answered data into data.
    int exchange(std::uint8_t command, std::uint16_t adp, std::uint16_t ado,
                 std::vector<std::uint8_t>& data)
    {
        const std::vector<std::uint8_t> frame =
            build_frame({{command, 0x11, std::uint32_t{ado} << 16 | adp, data}});
        TARN_FRAME_BUFFER* buffer = nullptr;
        if (driver_.table().get_buffer(driver_.context(), adapter_, &buffer) != 0) {
            return -1;
        }
        std::memcpy(buffer->data, frame.data(), frame.size());
        buffer->length = static_cast<std::uint32_t>(frame.size());
        buffer->flags |= TARN_FRAME_FLAG_END_OF_FRAME;
        if (driver_.table().send(driver_.context(), buffer, adapter_) != 0) {
            driver_.release_chain(buffer);
            return -1;
        }
        const std::vector<TARN_FRAME_BUFFER*> answers = inbox_.take(1, std::chrono::seconds(5));
        int wkc = -1;
        for (TARN_FRAME_BUFFER* answer : answers) {
            std::vector<Datagram> datagrams;
            if (parse_frame(answer->data, answer->length, datagrams) && !datagrams.empty()) {
                wkc = datagrams.front().wkc;
                data = datagrams.front().data;
            }
            driver_.release_chain(answer);
        }
        return wkc;
    }

    // The second slave given the station address, its mailbox sync managers (SM0 the master's
    // out, SM1 its in) and PRE-OP, as the master's start-up would; false when a datagram was
    // not served by one slave.
    bool mailbox_to_preop(std::uint16_t station, std::uint16_t out_start, std::uint16_t out_size,
                          std::uint16_t in_start, std::uint16_t in_size)
    {
        const auto sm = [](std::uint16_t start, std::uint16_t size, std::uint8_t control) {
            return std::vector<std::uint8_t>{static_cast<std::uint8_t>(start),
                                             static_cast<std::uint8_t>(start >> 8),
                                             static_cast<std::uint8_t>(size),
                                             static_cast<std::uint8_t>(size >> 8),
                                             control,
                                             0,
                                             1,
                                             0};
        };
        std::vector<std::uint8_t> address = {static_cast<std::uint8_t>(station),
                                             static_cast<std::uint8_t>(station >> 8)};
        std::vector<std::uint8_t> sm0 = sm(out_start, out_size, 0x26);
        std::vector<std::uint8_t> sm1 = sm(in_start, in_size, 0x22);
        std::vector<std::uint8_t> preop = {2, 0};
        return ok() && exchange(2, 0xFFFF, 0x0010, address) == 1 &&
               exchange(5, station, 0x0800, sm0) == 1 && exchange(5, station, 0x0808, sm1) == 1 &&
               exchange(5, station, 0x0120, preop) == 1;
    }

private:
    LoadedDriver driver_;
    Inbox inbox_;
    TARN_PKTDRV_ADAPTER_HANDLE adapter_ = 0;
};

} // namespace tarn::pktdrv::test
