// The fixture of the segment tests: a segment built from slaves described in code, with a clock
// the test moves by hand.
#pragma once

#include "sim/segment/segment_test_frames.h"

#include <gtest/gtest.h>

namespace tarn::sim::test {

class SegmentTest : public ::testing::Test {
protected:
    void build(SegmentDescription description, std::span<const MailboxServerEntry> servers = {})
    {
        description_ = std::move(description);
        std::string error;
        segment_ = Segment::create(description_, servers, error);
        ASSERT_NE(segment_, nullptr) << error;
        segment_->set_time_source([this] { return now_; });
    }
    void build_line(std::vector<SlaveDescription> slaves, bool ring = false)
    {
        SegmentDescription d;
        d.name = "test";
        d.slaves = std::move(slaves);
        d.ring = ring;
        build(std::move(d));
    }
    FrameExit send(Frame& frame, SegmentPort entry = SegmentPort::Primary)
    {
        now_ += 1000; // frames follow each other by a microsecond unless a test says otherwise
        return segment_->process_frame(frame.bytes().data(), frame.bytes().size(), entry);
    }
    // One datagram in a frame of its own; returns the working counter.
    std::uint16_t single(std::uint8_t command, std::uint16_t adp, std::uint16_t ado,
                         std::vector<std::uint8_t> data, std::vector<std::uint8_t>* out = nullptr)
    {
        Frame frame;
        frame.add(command, adp, ado, std::move(data));
        EXPECT_NE(send(frame), FrameExit::Lost);
        if (out != nullptr) {
            *out = frame.data(0);
        }
        return frame.wkc(0);
    }
    std::vector<std::uint8_t> peek(std::size_t slave, std::uint16_t address, std::size_t length)
    {
        std::vector<std::uint8_t> out(length);
        EXPECT_TRUE(segment_->peek(slave, address, out));
        return out;
    }
    // Station addresses 0x1001, 0x1002, ... by position.
    void assign_stations()
    {
        for (std::size_t i = 0; i < segment_->slave_count(); ++i) {
            ASSERT_EQ(single(APWR, static_cast<std::uint16_t>(0 - i), 0x0010,
                             le16(static_cast<std::uint16_t>(0x1001 + i))),
                      1);
        }
    }
    std::uint16_t station(std::size_t i) const { return static_cast<std::uint16_t>(0x1001 + i); }

    SegmentDescription description_;
    std::unique_ptr<Segment> segment_;
    std::uint64_t now_ = 1'000'000'000;
};

} // namespace tarn::sim::test
