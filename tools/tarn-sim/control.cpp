/*
 * Turns raw bytes into commands in two steps. ControlLines collects bytes up to a newline and
 * queues the finished lines, so a command may arrive split over several feeds. The caller drains
 * that queue with next() and hands each line to parse_control_line, which checks the command word
 * and the number of names but not whether such slaves exist.
 */
#include "tools/tarn-sim/control.h"

#include <algorithm>

namespace tarn::simtool {

namespace {

// The views point into the caller's text, so the parser copies the names it keeps.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t\r", at);
        if (start == std::string_view::npos) {
            break;
        }
        // After the last word the search gives npos; min turns that into the line's end.
        const std::size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
        out.push_back(line.substr(start, end - start));
        at = end;
    }
    return out;
}

} // namespace

bool parse_control_line(std::string_view line, ControlCommand& command, bool& empty,
                        std::string& error)
{
    const std::vector<std::string_view> w = words(line);
    empty = w.empty() || w.front().front() == '#';
    if (empty) {
        return true;
    }
    if ((w[0] == "plug" || w[0] == "unplug") && w.size() == 2) {
        command.kind = w[0] == "plug" ? ControlCommand::Kind::Plug : ControlCommand::Kind::Unplug;
        command.slave = std::string(w[1]);
        // A command object may be reused, so a peer from an earlier break must not remain.
        command.peer.clear();
        return true;
    }
    if (w[0] == "plug" || w[0] == "unplug") {
        error = std::string(w[0]) + " takes one slave name";
        return false;
    }
    if (w[0] == "break" || w[0] == "heal") {
        if (w.size() != 3) {
            error = std::string(w[0]) + " takes two slave names";
            return false;
        }
        command.kind = w[0] == "break" ? ControlCommand::Kind::Break : ControlCommand::Kind::Heal;
        command.slave = std::string(w[1]);
        command.peer = std::string(w[2]);
        return true;
    }
    if (w[0] == "statistics") {
        if (w.size() != 1) {
            error = "statistics takes no argument";
            return false;
        }
        command.kind = ControlCommand::Kind::Statistics;
        command.slave.clear();
        command.peer.clear();
        return true;
    }
    error = "unknown command \"" + std::string(w[0]) +
            "\" (plug <slave>, unplug <slave>, break <slave> <slave>, heal <slave> <slave> or "
            "statistics)";
    return false;
}

void ControlLines::feed(const std::uint8_t* bytes, std::size_t length)
{
    // Taken lines are released only here, once next() has handed out every one.
    if (taken_ == ready_.size()) {
        ready_.clear();
        taken_ = 0;
    }
    for (std::size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(bytes[i]);
        if (c == '\n') {
            // A dropped line is queued as empty text with the flag set, keeping its place in the
            // order.
            ready_.emplace_back(overflow_ ? std::string() : partial_, overflow_);
            partial_.clear();
            overflow_ = false;
        } else if (!overflow_) {
            // 256 bytes still fit; the 257th discards the line, and the rest is skipped up to the
            // newline.
            if (partial_.size() == kMaxLine) {
                overflow_ = true;
                partial_.clear();
            } else {
                partial_.push_back(c);
            }
        }
    }
}

bool ControlLines::next(std::string& line, bool& too_long)
{
    if (taken_ == ready_.size()) {
        return false;
    }
    line = std::move(ready_[taken_].first);
    too_long = ready_[taken_].second;
    ++taken_;
    return true;
}

} // namespace tarn::simtool
