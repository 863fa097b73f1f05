#include "pktdrv/tests/two_ports.h"

#include "pktdrv/tests/frames.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>

namespace tarn::pktdrv::test {

std::vector<TwoPortCase> two_port_cases()
{
    return {{"ClosedRing", -1},
            {"BreakAfterSlave0", 0},
            {"BreakAfterSlave1", 1},
            {"BreakAfterSlave2", 2},
            {"BreakAfterSlave3", 3}};
}

std::vector<std::string> two_port_devices()
{
    return {"TN-DI2008", "TN-DO2108", "TN-DI2008", "TN-DO2108", "TN-DI2008"};
}

std::string two_port_faults(const TwoPortCase& test)
{
    if (test.break_after < 0) {
        return "";
    }
    return "    <LinkBreak Slave=\"s" + std::to_string(test.break_after) + "\" Peer=\"s" +
           std::to_string(test.break_after + 1) + "\" Frame=\"1\"/>\n";
}

namespace {

constexpr int kFramesPerPort = 8;

// The index of frame k sent on a port, unique over both ports and the markers.
std::uint8_t frame_index(int port, int k)
{
    return static_cast<std::uint8_t>(0x40 * (port + 1) + k);
}

bool send_frames(const LoadedDriver& driver, TARN_PKTDRV_ADAPTER_HANDLE adapter,
                 const std::vector<std::uint8_t>& indexes)
{
    TARN_FRAME_BUFFER* head = nullptr;
    TARN_FRAME_BUFFER* tail = nullptr;
    for (std::uint8_t index : indexes) {
        const std::vector<std::uint8_t> bytes =
            build_frame({{BRD, index, position_address(0, 0x0000), {0, 0}}});
        TARN_FRAME_BUFFER* buffer = nullptr;
        if (driver.table().get_buffer(driver.context(), adapter, &buffer) != 0u) {
            driver.release_chain(head);
            return false;
        }
        std::memcpy(buffer->data, bytes.data(), bytes.size());
        buffer->length = static_cast<std::uint32_t>(bytes.size());
        buffer->flags |= TARN_FRAME_FLAG_END_OF_FRAME;
        (tail == nullptr ? head : tail->next) = buffer;
        tail = buffer;
    }
    return driver.table().send(driver.context(), head, adapter) == 0u;
}

struct Arrival {
    int port = -1;
    std::uint16_t wkc = 0;
};

} // namespace

void expect_two_port_exchange(const LoadedDriver& driver, const TwoPortCase& test,
                              const TARN_PKTDRV_ADAPTER_HANDLE (&adapters)[2], Inbox (&inboxes)[2])
{
    for (int port = 0; port < 2; ++port) {
        std::vector<std::uint8_t> indexes;
        for (int k = 0; k < kFramesPerPort; ++k) {
            indexes.push_back(frame_index(port, k));
        }
        ASSERT_TRUE(send_frames(driver, adapters[port], indexes)) << "send on port " << port;
    }
    // A marker after them on each port: once both are back, every earlier frame is too, and a
    // frame delivered twice would be among what arrived.
    for (int port = 0; port < 2; ++port) {
        ASSERT_TRUE(send_frames(driver, adapters[port], {frame_index(port, kFramesPerPort)}));
    }
    const std::size_t expected = 2 * (kFramesPerPort + 1);
    std::map<std::uint8_t, std::vector<Arrival>> arrivals;
    std::size_t received = 0;
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (received < expected && std::chrono::steady_clock::now() < give_up) {
        for (int port = 0; port < 2; ++port) {
            while (TARN_FRAME_BUFFER* frame = inboxes[port].pop()) {
                std::vector<Datagram> datagrams;
                EXPECT_TRUE(parse_frame(frame->data, frame->length, datagrams));
                EXPECT_EQ(frame->flags & TARN_FRAME_FLAG_NOT_ANSWERED, 0u);
                if (datagrams.size() == 1) {
                    arrivals[datagrams[0].index].push_back(Arrival{port, datagrams[0].wkc});
                } else {
                    ADD_FAILURE() << "a frame of " << datagrams.size() << " datagrams on port "
                                  << port;
                }
                ++received;
                EXPECT_EQ(driver.release_chain(frame), 1);
            }
        }
        inboxes[0].wait_for(1, std::chrono::milliseconds(5));
    }
    EXPECT_EQ(received, expected) << "frames lost or duplicated";
    for (int port = 0; port < 2; ++port) {
        // Round a closed ring to the other port; through a break back to the sender's own.
        const bool ring = test.break_after < 0;
        const int back_on = ring ? 1 - port : port;
        // Only a frame entering a slave's port 0 is processed: from the primary port the slaves
        // up to the break, from the secondary port the slaves behind the break, on the way back.
        const int passed =
            ring ? (port == 0 ? kTwoPortSlaves : 0)
                 : (port == 0 ? test.break_after + 1 : kTwoPortSlaves - 1 - test.break_after);
        for (int k = 0; k <= kFramesPerPort; ++k) {
            const std::uint8_t index = frame_index(port, k);
            const std::vector<Arrival>& seen = arrivals[index];
            ASSERT_EQ(seen.size(), 1u) << "frame " << int(index) << " sent on port " << port;
            EXPECT_EQ(seen[0].port, back_on) << "frame " << int(index) << " sent on port " << port;
            EXPECT_EQ(seen[0].wkc, passed) << "frame " << int(index) << " sent on port " << port;
        }
    }
    EXPECT_EQ(arrivals.size(), expected) << "an index nobody sent";
}

} // namespace tarn::pktdrv::test
