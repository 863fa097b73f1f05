// The message pools' frame scan: which datagrams cover a window, for every kind of addressing,
// and the same messages from a frame in one buffer and from the same frame cut into buffers (and
// attached buffers) at every place; the headers read once per frame pass over a window exactly
// when a scan for it would take nothing.
#include "base/ethercat_wire.h"
#include "master/msgpool/msgpool_scan.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Seen {
    Bytes header;
    Bytes payload;
    std::uint16_t wkc;
    bool operator==(const Seen&) const = default;
};

// Collects the matches; `free` elements are there to take.
struct Collect {
    Collect(std::uint16_t window_size, int free_elements = 100)
        : size(window_size), free(free_elements)
    {
    }
    std::uint16_t size;
    int free;
    Bytes buffer;
    std::vector<Seen> seen;
    int given_back = 0;
    int asked = 0;

    bool take(std::uint8_t** payload)
    {
        ++asked;
        if (free == 0) {
            return false;
        }
        --free;
        buffer.assign(size, 0xEE);
        *payload = buffer.data();
        return true;
    }
    void give_back()
    {
        ++free;
        ++given_back;
    }
    bool post(const TARN_MSGPOOL_MATCH& match)
    {
        seen.push_back({Bytes(match.header, match.header + 10), buffer, match.wkc});
        return true;
    }
};

struct Datagram {
    std::uint8_t command;
    std::uint32_t address;
    Bytes data;
    std::uint16_t wkc;
};

Bytes frame_of(const std::vector<Datagram>& datagrams)
{
    Bytes frame(16, 0);
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        const Datagram& d = datagrams[i];
        Bytes header(10, 0);
        tarn::base::write_datagram_header(header.data(), d.command, d.address,
                                          static_cast<std::uint16_t>(d.data.size()),
                                          i + 1 < datagrams.size());
        frame.insert(frame.end(), header.begin(), header.end());
        frame.insert(frame.end(), d.data.begin(), d.data.end());
        frame.push_back(static_cast<std::uint8_t>(d.wkc));
        frame.push_back(static_cast<std::uint8_t>(d.wkc >> 8));
    }
    tarn::base::write_frame_header(frame.data(), static_cast<std::uint16_t>(frame.size() - 16));
    return frame;
}

// The frame's bytes over buffers cut at the given places; with `attach`, every second part is
// the attached buffer of the part before.
struct Chain {
    std::vector<Bytes> parts;
    std::vector<TARN_FRAME_BUFFER> buffers;
    Chain(const Bytes& frame, const std::vector<std::size_t>& cuts, bool attach)
    {
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            parts.emplace_back(frame.begin() + from, frame.begin() + cut);
            from = cut;
        }
        parts.emplace_back(frame.begin() + from, frame.end());
        buffers.resize(parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            buffers[i].data = parts[i].data();
            buffers[i].length = static_cast<std::uint32_t>(parts[i].size());
        }
        TARN_FRAME_BUFFER* last = &buffers[0];
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            if (attach && i % 2 == 1) {
                buffers[i - 1].attached = &buffers[i];
                buffers[i].flags = TARN_FRAME_FLAG_ATTACHED;
                continue;
            }
            if (i > 0) {
                last->next = &buffers[i];
            }
            last = &buffers[i];
        }
        last->flags |= TARN_FRAME_FLAG_END_OF_FRAME;
    }
};

std::vector<Seen> scan(const TARN_MSGPOOL_WINDOW& window, const TARN_FRAME_BUFFER* chain,
                       int free = 100)
{
    Collect collect(window.size, free);
    msgpool_scan_frame(window, chain, collect);
    return collect.seen;
}

std::uint32_t at(std::uint16_t slave, std::uint16_t offset)
{
    return std::uint32_t{offset} << 16 | slave;
}

TEST(MsgPoolScan, WindowsMatchByTheirKindOfAddressing)
{
    struct Case {
        const char* what;
        TARN_MSGPOOL_WINDOW window;
        Datagram datagram;
        Bytes payload; // empty: no match
    } cases[] = {
        {"LRD inside", {10, 0x1000, 4}, {10, 0x0FFE, {0, 1, 2, 3, 4, 5, 6, 7}, 1}, {2, 3, 4, 5}},
        {"LRD past its end", {10, 0x1000, 4}, {10, 0x1002, {0, 1, 2, 3, 4, 5, 6, 7}, 1}, {}},
        {"LRD cut short", {10, 0x1000, 4}, {10, 0x0FFE, {0, 1, 2, 3, 4}, 1}, {}},
        {"FPRD same slave",
         {4, at(0x03E9, 0x0910), 8},
         {4, at(0x03E9, 0x0900), Bytes(32, 7), 1},
         Bytes(8, 7)},
        {"FPRD other slave",
         {4, at(0x03E9, 0x0910), 8},
         {4, at(0x03EA, 0x0900), Bytes(32, 7), 1},
         {}},
        {"APRD any position", {1, at(0, 0x0130), 1}, {1, at(0xFFFD, 0x0130), {0x08, 0}, 1}, {0x08}},
        // A broadcast comes back with its position field counted up by every slave.
        {"BRD as received", {7, at(0, 0x0000), 2}, {7, at(5, 0x0000), {1, 2, 3}, 5}, {1, 2}},
        {"BRD outside the window", {7, at(0, 0x0001), 2}, {7, at(5, 0x0000), {1, 2}, 5}, {}},
        {"NOP at 0 without payload", {0, 0, 0}, {0, 0, {9}, 0}, Bytes{}},
        {"another command", {4, at(0x03E9, 0x0910), 8}, {5, at(0x03E9, 0x0900), Bytes(32), 1}, {}},
        {"above ARMW never", {14, at(1, 0x10), 2}, {14, at(1, 0x10), {1, 2}, 1}, {}},
        // The window's end past 0xFFFF must not wrap around and match the datagram before it.
        {"register window at the top", {1, at(0, 0xFFFE), 4}, {1, at(0, 0xFFF0), Bytes(8), 1}, {}},
        {"logical window at the top", {10, 0xFFFFFFFEu, 4}, {10, 0xFFFFFFF0u, Bytes(8), 1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes frame = frame_of({{8, at(0, 0x0500), {1}, 5}, c.datagram});
        const Chain chain(frame, {}, false);
        const std::vector<Seen> seen = scan(c.window, chain.buffers.data());
        const bool match = !c.payload.empty() || (c.window.size == 0 && c.datagram.command == 0);
        if (!match) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].payload, c.payload);
        EXPECT_EQ(seen[0].wkc, c.datagram.wkc);
        EXPECT_EQ(seen[0].header, Bytes(frame.begin() + 16 + 13, frame.begin() + 16 + 23));
    }
}

// Every datagram of a frame is looked at; a match with no free element is lost, and one cut off
// by the frame's end gives its element back.
TEST(MsgPoolScan, EveryDatagramCountsAndShortagesLoseOnlyTheirMessage)
{
    const TARN_MSGPOOL_WINDOW window{12, 0x20000, 2};
    const Bytes frame =
        frame_of({{12, 0x20000, {1, 2}, 3}, {11, 0x20000, {3, 4}, 1}, {12, 0x1FFFF, {5, 6, 7}, 2}});
    const Chain chain(frame, {}, false);
    EXPECT_EQ(
        scan(window, chain.buffers.data()),
        (std::vector<Seen>{{Bytes(frame.begin() + 16, frame.begin() + 26), {1, 2}, 3},
                           {Bytes(frame.begin() + 16 + 28, frame.begin() + 16 + 38), {6, 7}, 2}}));
    EXPECT_EQ(scan(window, chain.buffers.data(), 1).size(), 1u);

    Bytes cut(frame.begin(), frame.end() - 2); // the last working counter is missing
    const Chain short_chain(cut, {}, false);
    Collect collect(2);
    EXPECT_EQ(msgpool_scan_frame(window, short_chain.buffers.data(), collect), 1u);
    EXPECT_EQ(collect.given_back, 1);
    EXPECT_EQ(collect.free, 99);
}

TEST(MsgPoolScan, AFrameCutIntoBuffersGivesTheSameMessages)
{
    const TARN_MSGPOOL_WINDOW window{4, at(0x1001, 0x0130), 2};
    const Bytes frame = frame_of({{4, at(0x1001, 0x0130), {0x12, 0x34}, 1},
                                  {1, at(0, 0x0130), {0x56, 0x78}, 1},
                                  {4, at(0x1001, 0x0120), Bytes(20, 0x42), 1}});
    const Chain whole(frame, {}, false);
    const std::vector<Seen> expected = scan(window, whole.buffers.data());
    ASSERT_EQ(expected.size(), 2u);
    for (std::size_t first = 1; first < frame.size(); ++first) {
        for (std::size_t second : {first, first + 1, first + 7, frame.size() - 1}) {
            if (second < first || second >= frame.size()) {
                continue;
            }
            for (bool attach : {false, true}) {
                std::vector<std::size_t> cuts{first};
                if (second != first) {
                    cuts.push_back(second);
                }
                const Chain chain(frame, cuts, attach);
                ASSERT_EQ(scan(window, chain.buffers.data()), expected)
                    << first << " " << second << " " << attach;
            }
        }
    }
}

// A window that no datagram of the frame covers is passed over, one that a scan takes an element
// for is not, whether the frame is whole, cut short in a datagram's data or in a header, or read
// over buffers.
TEST(MsgPoolScan, TheHeadersPassOverExactlyTheWindowsAScanWouldTakeNothingFor)
{
    const Bytes frame = frame_of({{4, at(0x1001, 0x0130), {0x12, 0x34}, 1},
                                  {1, at(0, 0x0130), {0x56, 0x78}, 1},
                                  {12, 0x20000, Bytes(20, 0x42), 1}});
    const std::vector<TARN_MSGPOOL_WINDOW> windows = {
        {4, at(0x1001, 0x0130), 2}, {4, at(0x1002, 0x0130), 2}, {4, at(0x1001, 0x0131), 2},
        {1, at(7, 0x0130), 2},      {1, at(0, 0x0132), 1},      {2, at(0, 0x0130), 2},
        {12, 0x20010, 4},           {12, 0x20012, 4},           {12, 0x1FFFF, 2}};
    struct Case {
        const char* what;
        std::size_t bytes;
        std::vector<std::size_t> cuts;
        std::uint32_t datagrams;
    };
    const std::vector<Case> cases = {
        {"whole", frame.size(), {}, 3},
        {"over buffers", frame.size(), {5, 27, 40}, 3},
        {"the last data cut short", frame.size() - 6, {}, 3},
        {"the last header cut short", 16 + 14 + 14 + 4, {}, 2},
        {"the frame header only", 16, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(c.bytes));
        const Chain chain(bytes, c.cuts, false);
        TARN_MSGPOOL_HEADERS headers;
        msgpool_read_headers(chain.buffers.data(), headers);
        EXPECT_TRUE(headers.complete);
        ASSERT_EQ(headers.count, c.datagrams);
        if (c.datagrams == 3) {
            EXPECT_EQ(headers.datagrams[2].command, 12);
            EXPECT_EQ(headers.datagrams[2].address, 0x20000u);
            EXPECT_EQ(headers.datagrams[2].length, 20);
        }
        for (const TARN_MSGPOOL_WINDOW& window : windows) {
            Collect collect(window.size);
            msgpool_scan_frame(window, chain.buffers.data(), collect);
            EXPECT_EQ(msgpool_may_match(window, headers), collect.asked != 0)
                << int{window.command} << " " << std::hex << window.address;
        }
    }
    // More datagrams than the table holds: every window may match.
    std::vector<Datagram> many(TARN_MSGPOOL_MAX_HEADERS + 1, Datagram{7, at(0, 0x0130), {}, 0});
    const Bytes full = frame_of(many);
    const Chain chain(full, {}, false);
    TARN_MSGPOOL_HEADERS headers;
    msgpool_read_headers(chain.buffers.data(), headers);
    EXPECT_FALSE(headers.complete);
    EXPECT_TRUE(msgpool_may_match({2, at(0, 0x0F00), 2}, headers));
}

} // namespace
