/*
 * Lets text commands change a running simulated segment. ControlPipe reads bytes from a named pipe
 * into ControlLines, which cuts them into lines and keeps these until next hands them out.
 * parse_control_line turns one line into a ControlCommand and checks its form only; apply_control
 * then looks up the slave names and acts on the segment. Joining these steps is left to the
 * caller, who also has to skip empty lines and answer the statistics command itself. A refused
 * command returns false with the reason in error.
 */
#include "sim/control/control.h"

#include "sim/description/description.h"
#include "sim/segment/segment.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarn::sim {

namespace {

// A burst of lost frames longer than this is no longer a burst: the segment would be gone.
constexpr std::uint32_t kMaxLoss = 100000;

// The words are views into the line, so they are valid only as long as its text is. A carriage
// return counts as a blank, so "plug a\r" gives "plug" and "a".
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t\r", at);
        if (start == std::string_view::npos) {
            break;
        }
        // For the last word find_first_of returns npos, which the minimum turns into the end of
        // the line.
        const std::size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
        out.push_back(line.substr(start, end - start));
        at = end;
    }
    return out;
}

// A state of the drop: its AL state, 0 for a word that names none.
std::uint8_t state_of(std::string_view word)
{
    // The numbers are later cast to AlState and index kNames in apply_control, so all three places
    // must agree.
    if (word == "init") {
        return 1;
    }
    if (word == "preop") {
        return 2;
    }
    if (word == "safeop") {
        return 4;
    }
    return 0;
}

// An AL status code: decimal or "0x" hex, at most 0xFFFF.
bool code_of(std::string_view word, std::uint16_t& code)
{
    int base = 10;
    // from_chars does not accept a "0x" prefix, so it is cut off here. A bare "0x" is too short
    // for that and fails as a decimal number.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        word.remove_prefix(2);
        base = 16;
    }
    unsigned value = 0;
    const auto [end, failed] = std::from_chars(word.data(), word.data() + word.size(), value, base);
    // The end check refuses trailing characters such as "12ab", and the range check refuses
    // numbers that do not fit 16 bits: "0x1B" gives 27, while "0x10000" is refused.
    if (failed != std::errc{} || end != word.data() + word.size() || value > 0xFFFFu) {
        return false;
    }
    code = static_cast<std::uint16_t>(value);
    return true;
}

} // namespace

// A blank line or a "#" comment returns true with empty set and leaves command as it was, so the
// caller must check empty before applying it. On failure command is untouched too. Words are
// case-sensitive and there is no quoting, so a slave name with a blank in it cannot be given.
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
        // The caller may pass a command used before, so the old peer is removed. State, code and
        // count may keep old values, which apply_control does not read for this kind.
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
    if (w[0] == "drop") {
        if (w.size() != 4) {
            error = "drop takes a slave name, a state (init, preop or safeop) and an AL status "
                    "code";
            return false;
        }
        const std::uint8_t state = state_of(w[2]);
        if (state == 0) {
            error = "drop: \"" + std::string(w[2]) + "\" is no state (init, preop or safeop)";
            return false;
        }
        std::uint16_t code = 0;
        if (!code_of(w[3], code)) {
            error = "drop: \"" + std::string(w[3]) +
                    "\" is no AL status code (a number up to 0xFFFF, decimal or 0x hex)";
            return false;
        }
        command = ControlCommand{};
        command.kind = ControlCommand::Kind::Drop;
        command.slave = std::string(w[1]);
        command.state = state;
        command.code = code;
        return true;
    }
    if (w[0] == "lose") {
        std::uint32_t count = 0;
        bool valid = w.size() == 2;
        if (valid) {
            const auto [end, failed] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), count);
            // Zero, trailing characters and numbers beyond 32 bits are all refused; the last are
            // reported by from_chars as out of range.
            valid = failed == std::errc{} && end == w[1].data() + w[1].size() && count != 0 &&
                    count <= kMaxLoss;
        }
        if (!valid) {
            error = "lose takes the number of frames to lose (1 to " + std::to_string(kMaxLoss) +
                    ")";
            return false;
        }
        command = ControlCommand{};
        command.kind = ControlCommand::Kind::Lose;
        command.count = count;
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
            "\" (plug <slave>, unplug <slave>, break <slave> <slave>, heal <slave> <slave>, "
            "drop <slave> <state> <code>, lose <frames> or statistics)";
    return false;
}

void ControlLines::feed(const std::uint8_t* bytes, std::size_t length)
{
    // Lines already taken are dropped only once all of them are, so the index taken_ stays valid
    // for lines still waiting.
    if (taken_ == ready_.size()) {
        ready_.clear();
        taken_ = 0;
    }
    for (std::size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(bytes[i]);
        if (c == '\n') {
            // A line that was too long is still queued, as an empty text with its flag set, so the
            // caller can report it in its proper place among the others.
            ready_.emplace_back(overflow_ ? std::string() : partial_, overflow_);
            partial_.clear();
            overflow_ = false;
        } else if (!overflow_) {
            // A line of exactly kMaxLine characters is accepted. One more discards what was
            // collected, and the rest is skipped up to the next newline. An unfinished line stays
            // in partial_ for the next call.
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
    // The text is moved out, leaving a spent entry behind that taken_ steps over until feed clears
    // the list.
    line = std::move(ready_[taken_].first);
    too_long = ready_[taken_].second;
    ++taken_;
    return true;
}

bool apply_control(const ControlCommand& command, const SegmentDescription& description,
                   Segment& segment, std::string& done, std::string& error)
{
    using Kind = ControlCommand::Kind;
    const auto& slaves = description.slaves;
    const auto index = [&](const std::string& name, std::size_t& at) {
        const auto it = std::find_if(slaves.begin(), slaves.end(),
                                     [&](const SlaveDescription& s) { return s.name == name; });
        if (it == slaves.end()) {
            error = "no slave \"" + name + "\"";
            return false;
        }
        // The position in the description is used as the segment's slave index, so both must list
        // the slaves in the same order.
        at = static_cast<std::size_t>(it - slaves.begin());
        return true;
    };
    // This kind and the loss of frames are handled before the lookup below, because neither
    // carries a slave name.
    if (command.kind == Kind::Statistics) {
        error = "statistics are tarn-sim's own";
        return false;
    }
    if (command.kind == Kind::Lose) {
        segment.lose_frames(command.count);
        done = "the next " + std::to_string(command.count) + " frames are lost";
        return true;
    }
    std::size_t slave = 0;
    if (!index(command.slave, slave)) {
        return false;
    }
    switch (command.kind) {
    case Kind::Break:
    case Kind::Heal: {
        std::size_t peer = 0;
        if (!index(command.peer, peer)) {
            return false;
        }
        const bool heal = command.kind == Kind::Heal;
        if (!segment.set_link(slave, peer, heal)) {
            error = "no cable between \"" + command.slave + "\" and \"" + command.peer + "\"";
            return false;
        }
        done = "link " + command.slave + "-" + command.peer + (heal ? " restored" : " broken");
        return true;
    }
    case Kind::Drop: {
        if (!segment.raise_al_error(slave, command.code, static_cast<AlState>(command.state))) {
            error = "\"" + command.slave + "\" cannot drop a state (it emulates a device)";
            return false;
        }
        char code[8];
        std::snprintf(code, sizeof(code), "0x%04X", command.code);
        // Indexed by the AL state, hence the blanks at 0 and 3. The parser lets through only 1, 2
        // and 4; a command built elsewhere must keep to these as well, since the table ends at 4.
        static constexpr const char* kNames[] = {"", "INIT", "PRE-OP", "", "SAFE-OP"};
        done =
            command.slave + " dropped to " + kNames[command.state] + " with AL status code " + code;
        return true;
    }
    case Kind::Plug:
    case Kind::Unplug:
    default: {
        const bool plug = command.kind == Kind::Plug;
        segment.set_plugged(slave, plug);
        done = command.slave + (plug ? " plugged in" : " unplugged");
        return true;
    }
    }
}

ControlPipe::~ControlPipe()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    // Only a pipe that open created is removed; one that was there before stays in place.
    if (made_) {
        ::unlink(path_.c_str());
    }
}

bool ControlPipe::open(const std::string& path, std::string& error)
{
    path_ = path;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISFIFO(info.st_mode)) {
            error = "control pipe \"" + path + "\": exists and is no named pipe";
            return false;
        }
    } else if (::mkfifo(path.c_str(), 0600) != 0) {
        error = "control pipe \"" + path + "\": " + std::strerror(errno);
        return false;
    } else {
        // Noted before the pipe is opened, so the destructor removes the new pipe even if opening
        // it fails.
        made_ = true;
    }
    // Opening for reading and writing keeps a writer on the pipe at all times, so on Linux the
    // open does not wait for one and reads do not see an end of file when a sender closes its
    // side.
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        error = "control pipe \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    return true;
}

void ControlPipe::read_available()
{
    std::uint8_t bytes[512];
    for (;;) {
        // The descriptor does not block, so an empty pipe makes read return -1 and ends the loop.
        // A line cut by the 512-byte buffer is joined again in lines_.
        const ssize_t got = ::read(fd_, bytes, sizeof(bytes));
        if (got <= 0) {
            break;
        }
        lines_.feed(bytes, static_cast<std::size_t>(got));
    }
}

} // namespace tarn::sim
