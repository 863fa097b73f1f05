// The simulated back end ("sim:<file>"): an in-process EtherCAT segment built from a description
// file. Sent frames are queued for the adapter's worker thread, which passes them through the
// segment and hands the answers back through the receive path, as a NIC's receive interrupt
// would; send never processes a frame itself.
//
// Emulated hardware features:
// - timed send (capabilities 0x02 and 0x80): while on, sent frames are held until a transmit-stamp
//   buffer that follows them comes due (see pktdrv.h);
// - send scheduler (0x40): while not switched off with call 49, the sent buffers themselves come
//   back as the answer (the same buffer records, answered in place), and bare datagrams
//   (TARN_FRAME_FLAG_BARE_DATAGRAM) that follow each other are carried together in one frame;
//   a frame that is lost comes back flagged NOT_ANSWERED. Without it each answer arrives in a
//   fresh buffer, padded to the Ethernet minimum as on a wire;
// - time stamps (0x20): every answer carries its send and receive time (calls 54 and 57);
// - sniffer (0x10) and fast switch: the programmed words are kept; one simulated segment has no
//   second master whose frames a sniffer could see.
//
// A segment has two master ports, each an adapter of its own: "sim:<file>" (or "<file>#0") at
// port 0 of the first slave and "sim:<file>#1" at the ring's return port or the last slave's free
// port. The two share one segment on a driver instance. While the secondary adapter is open its
// cable is plugged in, so a line becomes a closed ring: a frame sent on one adapter comes out of
// the other, and arrives there in a fresh buffer on that adapter's own driver thread. A link
// break sends each side's frames back to the adapter they left.
//
// Further adapters may sit on the primary port's wire as taps ("sim:<file>#tap", behind a hub):
// they send into port 0 as the primary adapter does, and every frame that comes back out of port 0
// reaches the adapter that sent it and a copy reaches every other adapter on that wire. Two masters
// on one segment, one listening to the other's frames, are built so.
//
// With TARN_PKTDRV_SIM_CONTROL naming a named pipe (made when missing), the first segment opened
// reads the commands of sim/control/control.h from it on a thread of its own while it is open:
// slaves unplugged and plugged in, cables broken and healed, states dropped, each said on standard
// error.
#include "base/byteorder.h"
#include "base/deadline.h"
#include "base/ethercat_wire.h"
#include "pktdrv/driver.h"
#include "pktdrv/frame_chain.h"
#include "sim/control/control.h"
#include "sim/description/description.h"
#include "sim/segment/segment.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarn::pktdrv {

namespace {

constexpr std::uint32_t kSimCapabilities =
    TARN_PKTDRV_CAP_TIMED_SEND | TARN_PKTDRV_CAP_SNIFFER | TARN_PKTDRV_CAP_TIMESTAMPS |
    TARN_PKTDRV_CAP_SEND_SCHEDULER | TARN_PKTDRV_CAP_TIMED_EMULATION;

using base::DATAGRAM_OVERHEAD;
using base::FRAME_HEADER_SIZE;

struct Item {
    FrameSpan frame;
    bool bare = false;     // one datagram without frame header
    bool in_place = false; // the caller's own buffers, answered in place
};

struct Job {
    std::vector<Item> items;
    TARN_FRAME_BUFFER* stamp = nullptr; // held items leave when its time comes
};

// Takes a sniffer setting from a control input; the sniffer must be among the enabled caps.
template <typename T>
TARN_PKTDRV_RESULT store_sniffer_setting(std::uint32_t enabled, const void* input,
                                         std::uint32_t input_size, std::atomic<T>& setting)
{
    if ((enabled & TARN_PKTDRV_CAP_SNIFFER) == 0) {
        return kNotImplemented;
    }
    T value = 0;
    if (!read_input(input, input_size, &value, sizeof(value))) {
        return kInvalidArguments;
    }
    setting.store(value);
    return kOk;
}

class SimAdapter;

// The pipe of TARN_PKTDRV_SIM_CONTROL, read on a thread of its own: one segment of the process
// holds it at a time.
std::atomic<bool> g_control_taken{false};

class SimControl {
public:
    // The reader of the pipe at `path` for the segment; null, with the reason said, when the
    // pipe cannot be opened or another segment holds it.
    static std::unique_ptr<SimControl> start(const std::string& path,
                                             const sim::SegmentDescription& description,
                                             sim::Segment& segment)
    {
        bool expected = false;
        if (!g_control_taken.compare_exchange_strong(expected, true)) {
            std::fprintf(stderr,
                         "sim: control pipe \"%s\" is read by a segment opened before; this one "
                         "takes no commands\n",
                         path.c_str());
            return nullptr;
        }
        auto control = std::unique_ptr<SimControl>(new SimControl(description, segment));
        std::string error;
        control->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (control->stop_fd_ < 0 || !control->pipe_.open(path, error)) {
            std::fprintf(stderr, "sim: %s\n", error.empty() ? std::strerror(errno) : error.c_str());
            return nullptr; // the destructor gives the pipe back to the process
        }
        control->thread_ = std::thread([raw = control.get()] { raw->run(); });
        return control;
    }

    ~SimControl()
    {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop_fd_, &one, sizeof(one));
            thread_.join();
        }
        if (stop_fd_ >= 0) {
            ::close(stop_fd_);
        }
        g_control_taken.store(false);
    }

private:
    SimControl(const sim::SegmentDescription& description, sim::Segment& segment)
        : description_(description), segment_(segment)
    {
    }

    void run()
    {
        for (;;) {
            pollfd waits[2] = {{pipe_.fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (waits[1].revents != 0) {
                return;
            }
            if (waits[0].revents != 0) {
                serve();
            }
        }
    }

    void serve()
    {
        pipe_.read_available();
        std::string line;
        bool too_long = false;
        while (pipe_.lines().next(line, too_long)) {
            sim::ControlCommand command;
            bool empty = false;
            std::string error;
            std::string done;
            if (too_long) {
                error =
                    "a line of more than " + std::to_string(sim::ControlLines::kMaxLine) + " bytes";
            } else if (sim::parse_control_line(line, command, empty, error) && !empty &&
                       sim::apply_control(command, description_, segment_, done, error)) {
                std::fprintf(stderr, "sim: %s\n", done.c_str());
            }
            if (!error.empty()) {
                std::fprintf(stderr, "sim: control: %s\n", error.c_str());
            }
        }
    }

    const sim::SegmentDescription& description_;
    sim::Segment& segment_;
    sim::ControlPipe pipe_;
    int stop_fd_ = -1;
    std::thread thread_;
};

// One segment and the adapters open at its two master ports.
struct SharedSegment {
    sim::SegmentDescription description;
    std::unique_ptr<sim::Segment> segment;
    std::mutex mutex;
    std::array<SimAdapter*, 2> ports{}; // guarded by mutex; an adapter clears its own in stop()
    std::vector<SimAdapter*> taps;      // further adapters on port 0's wire; guarded by mutex
    // Declared last: it goes first, before the segment it works on.
    std::unique_ptr<SimControl> control;
};

sim::SegmentPort segment_port(int channel)
{
    return channel == 0 ? sim::SegmentPort::Primary : sim::SegmentPort::Secondary;
}

class SimAdapter final : public Adapter {
public:
    SimAdapter(Driver& driver, TARN_PKTDRV_ADAPTER_HANDLE handle,
               std::shared_ptr<SharedSegment> shared, int channel, bool tap,
               TARN_PKTDRV_RECEIVE_FN receive_fn, void* receive_context)
        : Adapter(driver, handle, receive_fn, receive_context), shared_(std::move(shared)),
          segment_(shared_->segment.get()), channel_(channel), tap_(tap)
    {
        enabled_.store(kSimCapabilities);
    }
    ~SimAdapter() override { stop(); }

    bool start(std::string&) override
    {
        worker_ = std::thread([this] { work(); });
        return true;
    }

    void stop() override
    {
        detach();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (worker_.joinable()) {
            worker_.join();
        }
        std::lock_guard<std::mutex> guard(mutex_);
        for (Job& job : jobs_) {
            give_back(job);
        }
        jobs_.clear();
        Job held{std::move(held_), nullptr};
        give_back(held);
        held_.clear();
        for (TARN_FRAME_BUFFER* arrival : arrivals_) {
            driver_.pool().give(arrival);
        }
        arrivals_.clear();
    }

    // A frame sent on the segment's other adapter came out at this one's port: it is handed up
    // by this adapter's own driver thread. Called with the shared segment's lock held.
    void arrive(TARN_FRAME_BUFFER* frame)
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            arrivals_.push_back(frame);
        }
        wake_.notify_all();
    }

    std::uint32_t offered_capabilities() const override { return kSimCapabilities; }
    bool link_up() const override { return true; }

    TARN_PKTDRV_RESULT send(TARN_FRAME_BUFFER* chain) override
    {
        if (chain == nullptr) {
            return kInvalidPointer;
        }
        const bool in_place = (enabled_.load() & TARN_PKTDRV_CAP_SEND_SCHEDULER) != 0;
        const std::vector<FrameSpan> frames = split_frames(chain);
        std::uint32_t mode = 0;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            mode = timed_mode_;
        }
        // Checked as a whole first: a refused chain stays the caller's untouched.
        for (const FrameSpan& frame : frames) {
            const long length = frame_length(frame);
            const std::uint32_t flags = frame.first->flags;
            if ((flags & TARN_FRAME_FLAG_TX_STAMP) != 0) {
                if (mode == 0) {
                    return kNotImplemented;
                }
                if (frame.first != frame.last || frame.first->attached != nullptr || length < 8) {
                    return kInvalidArguments;
                }
            } else if ((flags & TARN_FRAME_FLAG_BARE_DATAGRAM) != 0) {
                if (!in_place) {
                    return kNotImplemented;
                }
                if (length < static_cast<long>(DATAGRAM_OVERHEAD) ||
                    length > static_cast<long>(kMaxFrameLength - FRAME_HEADER_SIZE)) {
                    return kInvalidArguments;
                }
            } else if (length < 14 || static_cast<std::size_t>(length) > kMaxFrameLength) {
                return kInvalidArguments;
            }
        }
        // Without the send scheduler every frame moves into a fresh buffer, as onto a wire.
        std::vector<Item> items;
        items.reserve(frames.size());
        for (const FrameSpan& frame : frames) {
            Item item{frame, (frame.first->flags & TARN_FRAME_FLAG_BARE_DATAGRAM) != 0, in_place};
            if (!in_place && (frame.first->flags & TARN_FRAME_FLAG_TX_STAMP) == 0) {
                TARN_FRAME_BUFFER* copy = driver_.pool().take();
                if (copy == nullptr) {
                    for (Item& taken : items) {
                        if ((taken.frame.first->flags & TARN_FRAME_FLAG_TX_STAMP) == 0) {
                            driver_.pool().give(taken.frame.first); // a copy made above
                        }
                    }
                    return kNoMemory;
                }
                const long length = gather_frame(frame, copy->data, copy->capacity);
                copy->length = static_cast<std::uint32_t>(
                    std::max<long>(length, TARN_PKTDRV_MIN_FRAME_LENGTH));
                if (copy->length > static_cast<std::uint32_t>(length)) {
                    std::memset(copy->data + length, 0,
                                copy->length - static_cast<std::uint32_t>(length));
                }
                item.frame = FrameSpan{copy, copy};
            }
            items.push_back(item);
        }
        if (!in_place) {
            // The sent buffers are done with, except the stamps, which come back.
            for (const FrameSpan& frame : frames) {
                if ((frame.first->flags & TARN_FRAME_FLAG_TX_STAMP) == 0) {
                    frame.last->next = nullptr;
                    driver_.pool().give_chain(frame.first);
                }
            }
        }
        for (Item& item : items) {
            item.frame.last->next = nullptr;
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            Job now;
            for (Item& item : items) {
                if ((item.frame.first->flags & TARN_FRAME_FLAG_TX_STAMP) != 0) {
                    jobs_.push_back(Job{std::move(held_), item.frame.first});
                    held_.clear();
                } else if (timed_mode_ != 0) {
                    held_.push_back(item);
                } else {
                    now.items.push_back(item);
                }
            }
            if (!now.items.empty()) {
                jobs_.push_back(std::move(now));
            }
        }
        wake_.notify_all();
        return kOk;
    }

    TARN_PKTDRV_RESULT control_backend(std::uint32_t code, const void* input,
                                       std::uint32_t input_size, void* output,
                                       std::uint32_t* output_size) override
    {
        if (output_size != nullptr && code != TARN_PKTDRV_CONTROL_SET_ROLE) {
            *output_size = 0;
        }
        const std::uint32_t enabled = enabled_.load();
        switch (code) {
        case TARN_PKTDRV_CONTROL_TIMED_SEND: {
            std::uint32_t mode = 0;
            if (!read_input(input, input_size, &mode, sizeof(mode)) || mode > 2) {
                return kInvalidArguments;
            }
            if ((mode == 1 && (enabled & TARN_PKTDRV_CAP_TIMED_SEND) == 0) ||
                (mode == 2 && (enabled & TARN_PKTDRV_CAP_TIMED_EMULATION) == 0)) {
                return kNotImplemented;
            }
            {
                std::lock_guard<std::mutex> guard(mutex_);
                timed_mode_ = mode;
                if (mode == 0 && !held_.empty()) {
                    jobs_.push_back(Job{std::move(held_), nullptr}); // held frames leave now
                    held_.clear();
                }
            }
            wake_.notify_all();
            return kOk;
        }
        case TARN_PKTDRV_CONTROL_SET_ROLE: {
            std::uint32_t role = 0;
            if (!read_input(input, input_size, &role, sizeof(role)) || role > 1) {
                if (output_size != nullptr) {
                    *output_size = 0;
                }
                return kInvalidArguments;
            }
            role_.store(role);
            return write_output(&role, sizeof(role), output, output_size);
        }
        case TARN_PKTDRV_CONTROL_SNIFFER_REQUEST:
            return store_sniffer_setting(enabled, input, input_size, sniffer_request_);
        case TARN_PKTDRV_CONTROL_SNIFFER_SETUP:
            return store_sniffer_setting(enabled, input, input_size, sniffer_setup_);
        case TARN_PKTDRV_CONTROL_FAST_SWITCH: {
            std::uint64_t timeout = 0;
            if (!read_input(input, input_size, &timeout, sizeof(timeout))) {
                return kInvalidArguments;
            }
            fast_switch_timeout_.store(timeout);
            return kOk;
        }
        case TARN_PKTDRV_CONTROL_FRAME_TIME:
            return driver_.control_common(code, input, input_size, output, output_size);
        case TARN_PKTDRV_CONTROL_SIM_PLUG: {
            // The cable into the slave's first port: the slave and every slave behind it leave
            // the segment, or come back as from power-on.
            std::uint32_t words[2] = {};
            if (!read_input(input, input_size, words, sizeof(words)) || words[1] > 1 ||
                !segment_->set_plugged(words[0], words[1] == 1)) {
                return kInvalidArguments;
            }
            return kOk;
        }
        case TARN_PKTDRV_CONTROL_SIM_AL_ERROR: {
            // The slave's application drops a state with an AL status code, as a real device
            // does when its process data or its power fails.
            std::uint32_t words[3] = {};
            if (!read_input(input, input_size, words, sizeof(words)) || words[1] > 0xFFFFu ||
                (words[2] != 0 && words[2] != 1 && words[2] != 2 && words[2] != 4) ||
                !segment_->raise_al_error(words[0], static_cast<std::uint16_t>(words[1]),
                                          static_cast<tarn::sim::AlState>(words[2]))) {
                return kInvalidArguments;
            }
            return kOk;
        }
        case TARN_PKTDRV_CONTROL_SIM_LOSE: {
            // A burst of frames lost on the wire in front of the segment.
            std::uint32_t count = 0;
            if (!read_input(input, input_size, &count, sizeof(count)) || count == 0 ||
                count > 100000) {
                return kInvalidArguments;
            }
            segment_->lose_frames(count);
            return kOk;
        }
        case TARN_PKTDRV_CONTROL_SIM_LINK: {
            // The cable between two neighbours: broken, a ring splits in two lines whose frames
            // each return to the port they came in at.
            std::uint32_t words[3] = {};
            if (!read_input(input, input_size, words, sizeof(words)) || words[2] > 1 ||
                !segment_->set_link(words[0], words[1], words[2] == 1)) {
                return kInvalidArguments;
            }
            return kOk;
        }
        default:
            return kNotImplemented;
        }
    }

private:
    // Leaves the segment's port: no frame arrives here from now on, and the secondary port's
    // cable is pulled (a described ring keeps it).
    void detach()
    {
        std::lock_guard<std::mutex> guard(shared_->mutex);
        if (tap_) {
            std::erase(shared_->taps, this);
            return;
        }
        auto& port = shared_->ports[static_cast<std::size_t>(channel_)];
        if (port != this) {
            return;
        }
        port = nullptr;
        if (channel_ == 1) {
            segment_->set_secondary_link(segment_->secondary_described());
        }
    }

    // Hands a frame that came out at a master port to the other adapters there, in fresh buffers
    // as a NIC receives it: at port 0 to the primary adapter and the taps but the sender, at
    // port 1 to its adapter unless it sent the frame. Without one it is lost on the wire.
    void pass_to_other_port(sim::FrameExit exit, const std::uint8_t* bytes, std::size_t length,
                            std::uint64_t sent)
    {
        if (exit == sim::FrameExit::Lost) {
            return;
        }
        std::lock_guard<std::mutex> guard(shared_->mutex);
        if (exit == sim::FrameExit::Primary) {
            SimAdapter* primary = shared_->ports[0];
            if (primary != nullptr && primary != this) {
                copy_to(primary, bytes, length, sent);
            }
            for (SimAdapter* tap : shared_->taps) {
                if (tap != this) {
                    copy_to(tap, bytes, length, sent);
                }
            }
            return;
        }
        SimAdapter* other = shared_->ports[1];
        if (other != nullptr && other != this) {
            copy_to(other, bytes, length, sent);
        }
    }

    // Called with the shared segment's lock held.
    void copy_to(SimAdapter* other, const std::uint8_t* bytes, std::size_t length,
                 std::uint64_t sent)
    {
        TARN_FRAME_BUFFER* copy = driver_.pool().take();
        if (copy == nullptr) {
            driver_.frames_dropped.fetch_add(1);
            return;
        }
        const std::size_t kept = std::min<std::size_t>(length, copy->capacity);
        std::memcpy(copy->data, bytes, kept);
        const std::size_t padded = std::min<std::size_t>(
            std::max<std::size_t>(kept, TARN_PKTDRV_MIN_FRAME_LENGTH), copy->capacity);
        std::memset(copy->data + kept, 0, padded - kept);
        copy->length = static_cast<std::uint32_t>(padded);
        copy->flags = TARN_FRAME_FLAG_END_OF_FRAME;
        copy->next = nullptr;
        stamp_times(copy, sent, driver_time_ns());
        driver_.frames_received.fetch_add(1);
        other->arrive(copy);
    }

    sim::FrameExit own_exit() const
    {
        return channel_ == 0 ? sim::FrameExit::Primary : sim::FrameExit::Secondary;
    }

    void give_back(Job& job)
    {
        for (Item& item : job.items) {
            item.frame.last->next = nullptr;
            driver_.pool().give_chain(item.frame.first);
        }
        if (job.stamp != nullptr) {
            driver_.pool().give(job.stamp);
        }
        job.items.clear();
        job.stamp = nullptr;
    }

    void work()
    {
        prepare_driver_thread("pktdrv-sim", driver_.config().tx_affinity);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty() || !arrivals_.empty(); });
            if (stopping_) {
                return;
            }
            if (!arrivals_.empty()) {
                std::vector<FrameSpan> arrived;
                for (TARN_FRAME_BUFFER* frame : arrivals_) {
                    arrived.push_back(FrameSpan{frame, frame});
                }
                arrivals_.clear();
                lock.unlock();
                deliver(link_frames(arrived));
                lock.lock();
                continue;
            }
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            if (job.stamp != nullptr) {
                const auto due = base::Deadline::at_monotonic_ns(base::load_u64(job.stamp->data));
                wake_.wait_until(lock, due.end(), [&] { return stopping_; });
                if (stopping_) {
                    give_back(job);
                    return;
                }
            }
            lock.unlock();
            run(job);
            lock.lock();
        }
    }

    void run(Job& job)
    {
        if (job.stamp != nullptr) {
            TARN_FRAME_BUFFER* stamp = job.stamp;
            base::store_u64(stamp->data, driver_time_ns());
            stamp->flags |= TARN_FRAME_FLAG_TX_STAMP | TARN_FRAME_FLAG_END_OF_FRAME;
            stamp->next = nullptr;
            deliver(stamp);
        }
        std::vector<FrameSpan> answers;
        answers.reserve(job.items.size());
        std::size_t i = 0;
        while (i < job.items.size()) {
            if (job.items[i].bare) {
                i = run_bare_group(job.items, i, answers);
            } else {
                run_frame(job.items[i], answers);
                ++i;
            }
        }
        if (!answers.empty()) {
            deliver(link_frames(answers));
        }
    }

    void stamp_times(TARN_FRAME_BUFFER* buffer, std::uint64_t sent, std::uint64_t received)
    {
        if (BufferPool::Stamps* stamps = driver_.pool().stamps_of(buffer)) {
            stamps->sent_ns = sent;
            stamps->received_ns = received;
        }
    }

    void finish(const FrameSpan& frame, sim::FrameExit exit, std::uint64_t sent,
                std::vector<FrameSpan>& answers, bool in_place)
    {
        driver_.frames_sent.fetch_add(1);
        if (exit == own_exit()) {
            stamp_times(frame.first, sent, driver_time_ns());
            driver_.frames_received.fetch_add(1);
            answers.push_back(frame);
        } else if (in_place) {
            // The sent buffers are the caller's answer records: they come back with a status.
            for (TARN_FRAME_BUFFER* buffer = frame.first; buffer != nullptr;
                 buffer = buffer->next) {
                buffer->flags |= TARN_FRAME_FLAG_NOT_ANSWERED;
                if (buffer == frame.last) {
                    break;
                }
            }
            answers.push_back(frame);
        } else {
            frame.last->next = nullptr;
            driver_.pool().give_chain(frame.first);
        }
    }

    void run_frame(const Item& item, std::vector<FrameSpan>& answers)
    {
        const FrameSpan& frame = item.frame;
        const std::uint64_t sent = driver_time_ns();
        sim::FrameExit exit = sim::FrameExit::Lost;
        if (frame.first == frame.last && frame.first->attached == nullptr) {
            exit = segment_->process_frame(frame.first->data, frame.first->length,
                                           segment_port(channel_));
            pass_to_other_port(exit, frame.first->data, frame.first->length, sent);
        } else {
            std::uint8_t bytes[kMaxFrameLength];
            const long length = gather_frame(frame, bytes, sizeof(bytes));
            if (length > 0) {
                exit = segment_->process_frame(bytes, static_cast<std::size_t>(length),
                                               segment_port(channel_));
                pass_to_other_port(exit, bytes, static_cast<std::size_t>(length), sent);
                scatter_own_buffers(frame, bytes, static_cast<std::size_t>(length));
            }
        }
        finish(frame, exit, sent, answers, item.in_place);
    }

    // Carries consecutive bare datagrams in frames of their own and answers each in its buffer.
    std::size_t run_bare_group(std::vector<Item>& items, std::size_t first,
                               std::vector<FrameSpan>& answers)
    {
        std::uint8_t bytes[kMaxFrameLength] = {};
        std::size_t used = FRAME_HEADER_SIZE;
        std::size_t end = first;
        while (end < items.size() && items[end].bare) {
            const auto length = static_cast<std::size_t>(frame_length(items[end].frame));
            if (used + length > kMaxFrameLength) {
                break;
            }
            gather_frame(items[end].frame, bytes + used, length);
            // more-follows (bit 15 of the datagram's length word) on every datagram but the last
            bytes[used + 7] = static_cast<std::uint8_t>(bytes[used + 7] | 0x80u);
            used += length;
            ++end;
        }
        const std::size_t ecat_length = used - FRAME_HEADER_SIZE;
        std::memset(bytes, 0xFF, 6);  // destination address
        std::memset(bytes + 6, 0, 6); // source address
        bytes[12] = 0x88;             // EtherType
        bytes[13] = 0xA4;
        // EtherCAT header: length, type 1
        base::store_u16(bytes + 14, static_cast<std::uint16_t>(0x1000 | (ecat_length & 0x07FF)));
        std::size_t last_offset = used;
        {
            std::size_t offset = FRAME_HEADER_SIZE;
            for (std::size_t i = first; i < end; ++i) {
                last_offset = offset;
                offset += static_cast<std::size_t>(frame_length(items[i].frame));
            }
        }
        bytes[last_offset + 7] = static_cast<std::uint8_t>(bytes[last_offset + 7] & 0x7Fu);
        const std::uint64_t sent = driver_time_ns();
        const sim::FrameExit exit = segment_->process_frame(bytes, used, segment_port(channel_));
        pass_to_other_port(exit, bytes, used, sent);
        std::size_t offset = FRAME_HEADER_SIZE;
        for (std::size_t i = first; i < end; ++i) {
            const FrameSpan& frame = items[i].frame;
            const auto length = static_cast<std::size_t>(frame_length(frame));
            const std::uint8_t more_follows = frame.first->data[7] & 0x80u;
            scatter_own_buffers(frame, bytes + offset, length);
            frame.first->data[7] =
                static_cast<std::uint8_t>((frame.first->data[7] & 0x7Fu) | more_follows);
            finish(frame, exit, sent, answers, true);
            offset += length;
        }
        return end == first ? first + 1 : end;
    }

    // Writes an answer back over the frame's own buffers; attached buffers belong to whoever
    // attached them and are left as they were sent.
    static void scatter_own_buffers(const FrameSpan& frame, const std::uint8_t* bytes,
                                    std::size_t size)
    {
        std::size_t used = 0;
        for (TARN_FRAME_BUFFER* buffer = frame.first; buffer != nullptr; buffer = buffer->next) {
            const std::size_t count =
                used >= size ? 0 : std::min<std::size_t>(buffer->length, size - used);
            if (count != 0) {
                std::memcpy(buffer->data, bytes + used, count);
            }
            used += buffer->length;
            if (buffer->attached != nullptr) {
                used += buffer->attached->length;
            }
            if (buffer == frame.last) {
                break;
            }
        }
    }

    std::shared_ptr<SharedSegment> shared_;
    sim::Segment* segment_; // shared_'s, for as long as shared_ lives
    const int channel_;     // 0 primary, 1 secondary master port
    const bool tap_;        // a further adapter on port 0's wire
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::vector<Item> held_;                  // frames waiting for the next transmit stamp
    std::deque<TARN_FRAME_BUFFER*> arrivals_; // from the other port, to deliver
    std::uint32_t timed_mode_ = 0;
    bool stopping_ = false;
    std::atomic<std::uint32_t> role_{0};
    std::atomic<std::uint16_t> sniffer_request_{0};
    std::atomic<std::uint32_t> sniffer_setup_{0};
    std::atomic<std::uint64_t> fast_switch_timeout_{0};
};

} // namespace

// The segments of one instance by description file; a segment lives while an adapter uses it.
struct SimSegments {
    std::mutex mutex;
    std::multimap<std::string, std::weak_ptr<SharedSegment>> open;
};

std::shared_ptr<SimSegments> make_sim_segments()
{
    return std::make_shared<SimSegments>();
}

namespace {

bool ends_with(const std::string& text, const char* suffix)
{
    const std::size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// The file as one key for both ports, however the two names spell its path.
std::string segment_key(const std::string& path)
{
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) {
        return resolved;
    }
    return path;
}

} // namespace

std::shared_ptr<Adapter> make_sim_adapter(Driver& driver, TARN_PKTDRV_ADAPTER_HANDLE handle,
                                          const std::string& name, TARN_PKTDRV_RECEIVE_FN receive,
                                          void* receive_context, std::string& error)
{
    int channel = 0;
    bool tap = false;
    std::string description_path = name;
    if (ends_with(name, kSimTapSuffix)) {
        tap = true;
        description_path = name.substr(0, name.size() - std::strlen(kSimTapSuffix));
    } else if (ends_with(name, kSimSecondarySuffix) || ends_with(name, kSimPrimarySuffix)) {
        channel = ends_with(name, kSimSecondarySuffix) ? 1 : 0;
        description_path = name.substr(0, name.size() - std::strlen(kSimSecondarySuffix));
    }
    const std::string key = segment_key(description_path);
    SimSegments& segments = driver.sim_segments();
    std::lock_guard<std::mutex> guard(segments.mutex);
    // The other port of a segment of this file that is open already, the oldest first; a tap
    // joins the oldest segment of the file.
    std::shared_ptr<SharedSegment> shared;
    const auto [first, last] = segments.open.equal_range(key);
    for (auto it = first; it != last;) {
        std::shared_ptr<SharedSegment> candidate = it->second.lock();
        if (!candidate) {
            it = segments.open.erase(it);
            continue;
        }
        ++it;
        std::lock_guard<std::mutex> ports(candidate->mutex);
        if (!shared && (tap || candidate->ports[static_cast<std::size_t>(channel)] == nullptr)) {
            shared = candidate;
        }
    }
    if (!shared) {
        sim::SegmentDescription description;
        if (!sim::load_segment_description(description_path, description, error)) {
            return nullptr;
        }
        shared = std::make_shared<SharedSegment>();
        shared->segment = sim::Segment::create(description, error);
        if (!shared->segment) {
            return nullptr;
        }
        shared->description = std::move(description);
        if (const char* control = std::getenv(kSimControlVariable);
            control != nullptr && control[0] != '\0') {
            shared->control = SimControl::start(control, shared->description, *shared->segment);
        }
        segments.open.emplace(key, shared);
    }
    if (channel == 1 && !shared->segment->has_secondary_port()) {
        error = description_path + ": the last slave has no free port for a second master port";
        return nullptr;
    }
    auto adapter = std::make_shared<SimAdapter>(driver, handle, shared, channel, tap, receive,
                                                receive_context);
    std::lock_guard<std::mutex> ports(shared->mutex);
    if (tap) {
        shared->taps.push_back(adapter.get());
    } else {
        shared->ports[static_cast<std::size_t>(channel)] = adapter.get();
        if (channel == 1) {
            shared->segment->set_secondary_link(true);
        }
    }
    return adapter;
}

} // namespace tarn::pktdrv
