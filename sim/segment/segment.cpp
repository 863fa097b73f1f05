#include "sim/segment/segment.h"

namespace tarn::sim {

struct Segment::Impl {};

Segment::Segment(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Segment::~Segment() = default;

std::unique_ptr<Segment> Segment::create(const SegmentDescription& description, std::string& error)
{
    return create(description, default_mailbox_servers(), error);
}

std::unique_ptr<Segment> Segment::create(const SegmentDescription&,
                                         std::span<const MailboxServerEntry>, std::string& error)
{
    error = "segment model not built yet";
    return nullptr;
}

FrameExit Segment::process_frame(std::uint8_t*, std::size_t, SegmentPort)
{
    return FrameExit::Lost;
}
void Segment::set_time_source(TimeSource) {}
bool Segment::set_link(std::size_t, std::size_t, bool)
{
    return false;
}
void Segment::set_mailbox_server(std::size_t, std::uint8_t, std::unique_ptr<MailboxServer>) {}
void Segment::set_application(std::size_t, std::unique_ptr<SlaveApplication>) {}
std::size_t Segment::slave_count() const
{
    return 0;
}
std::string Segment::summary_line(std::size_t) const
{
    return {};
}
SegmentStatistics Segment::statistics() const
{
    return {};
}
bool Segment::peek(std::size_t, std::uint16_t, std::span<std::uint8_t>) const
{
    return false;
}

} // namespace tarn::sim
