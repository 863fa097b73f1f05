// The Linux back end: an AF_PACKET raw socket on a named interface. A receive thread waits on the
// socket, takes every frame that is waiting in one system call into driver buffers and hands them
// on as one chain; every 100 ms it also reads the interface flags and reports a change of the link
// state with a notification buffer (TARN_FRAME_FLAG_LINK_NOTE, data byte 0: 1 up, 0 down).
//
// The sniffer capability (0x10) is offered as the words a redundant master programs: its role and
// the sniffer request and set-up words are kept and the role is answered. A plain interface has
// no hardware that would act on them; the master tells another master's frames apart from the IRQ
// word of the frames it receives, which every frame carries. The hardware fast switch is refused
// (only its time-out 0, off, is taken): with none, a secondary holds its frames and takes over by
// its own time-out.
#include "pktdrv/driver.h"
#include "pktdrv/frame_chain.h"
#include "pktdrv/raw_socket.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace tarn::pktdrv {

namespace {

// How often the receive thread looks at the interface flags.
constexpr int kLinkPollMs = 100;
constexpr std::uint64_t kLinkPollNs = 100000000;
// Frames taken from the socket at once and handed on as one chain.
constexpr int kMaxBatch = 16;

class PacketAdapter final : public Adapter {
public:
    PacketAdapter(Driver& driver, TARN_PKTDRV_ADAPTER_HANDLE handle, std::string interface_name,
                  TARN_PKTDRV_RECEIVE_FN receive_fn, void* receive_context)
        : Adapter(driver, handle, receive_fn, receive_context), name_(std::move(interface_name))
    {
        enabled_.store(TARN_PKTDRV_CAP_SNIFFER);
    }
    ~PacketAdapter() override { stop(); }

    bool start(std::string& error) override
    {
        if (!socket_.open(name_, error)) {
            return false;
        }
        stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop_fd_ < 0) {
            error = "eventfd failed";
            return false;
        }
        link_ = socket_.link_up();
        link_checked_ns_ = driver_time_ns();
        thread_ = std::thread([this] { receive_loop(); });
        return true;
    }

    void stop() override
    {
        stop_thread();
        if (stop_fd_ >= 0) {
            ::close(stop_fd_);
            stop_fd_ = -1;
        }
        socket_.close();
    }

    void stop_thread()
    {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop_fd_, &one, sizeof(one));
            thread_.join();
        }
    }

    TARN_PKTDRV_RESULT send(TARN_FRAME_BUFFER* chain) override
    {
        if (chain == nullptr) {
            return kInvalidPointer;
        }
        // Checked as a whole first, so that a refused chain stays the caller's untouched.
        TARN_PKTDRV_RESULT refused = kOk;
        for_each_frame(chain, [&](const FrameSpan& frame) {
            for (TARN_FRAME_BUFFER* buffer = frame.first; buffer != nullptr;
                 buffer = buffer->next) {
                if ((buffer->flags & (TARN_FRAME_FLAG_TX_STAMP | TARN_FRAME_FLAG_BARE_DATAGRAM)) !=
                    0) {
                    refused = kNotImplemented; // timed send and the send scheduler are hardware's
                    return false;
                }
                if (buffer == frame.last) {
                    break;
                }
            }
            const long length = frame_length(frame);
            if (length < 14 || static_cast<std::size_t>(length) > kMaxFrameLength) {
                refused = kInvalidArguments;
                return false;
            }
            return true;
        });
        if (refused != kOk) {
            return refused;
        }
        std::uint8_t bytes[kMaxFrameLength];
        bool first = true;
        bool nothing_left = false;
        for_each_frame(chain, [&](const FrameSpan& frame) {
            const long length = gather_frame(frame, bytes, sizeof(bytes));
            const int error = socket_.send(bytes, static_cast<std::size_t>(length));
            if (error != 0 && first) {
                nothing_left = true; // nothing left: the chain is still the caller's
                return false;
            }
            // A later frame that the kernel refuses is lost as on a busy wire; the chain as a
            // whole is sent.
            if (error == 0) {
                driver_.frames_sent.fetch_add(1);
            } else {
                driver_.frames_dropped.fetch_add(1);
            }
            first = false;
            return true;
        });
        if (nothing_left) {
            return kSystemCall;
        }
        driver_.pool().give_chain(chain);
        return kOk;
    }

    // The caller waits on the socket itself from now on: the receive thread ends, and receive
    // takes what waits from the socket on the caller's thread (frames the thread queued first).
    int receive_event() override
    {
        if (has_receive_function()) {
            return -1;
        }
        if (!direct_.load()) {
            stop_thread();
            direct_.store(true);
        }
        return socket_.fd();
    }

    TARN_PKTDRV_RESULT receive(TARN_FRAME_BUFFER** chain_out) override
    {
        const TARN_PKTDRV_RESULT queued = Adapter::receive(chain_out);
        if (queued != kOk || !direct_.load()) {
            return queued;
        }
        // One caller at a time (the master's binding lock): the scratch area is the caller's.
        std::uint64_t stamped = 0;
        TARN_FRAME_BUFFER* taken = take_frames(stamped);
        if (TARN_FRAME_BUFFER* note = link_note_when_due(stamped)) {
            note->next = taken;
            taken = note;
        }
        TARN_FRAME_BUFFER** tail = chain_out;
        while (*tail != nullptr) {
            tail = &(*tail)->next;
        }
        *tail = taken;
        return kOk;
    }

    std::uint32_t offered_capabilities() const override { return TARN_PKTDRV_CAP_SNIFFER; }

    TARN_PKTDRV_RESULT control_backend(std::uint32_t code, const void* input,
                                       std::uint32_t input_size, void* output,
                                       std::uint32_t* output_size) override
    {
        const bool sniffer = (enabled_.load() & TARN_PKTDRV_CAP_SNIFFER) != 0;
        switch (code) {
        case TARN_PKTDRV_CONTROL_SET_ROLE: {
            std::uint32_t role = 0;
            if (!read_input(input, input_size, &role, sizeof(role)) || role > 1) {
                if (output_size != nullptr) {
                    *output_size = 0;
                }
                return kInvalidArguments;
            }
            // A plain interface has no role of its own to keep: the answer is the role asked.
            return write_output(&role, sizeof(role), output, output_size);
        }
        case TARN_PKTDRV_CONTROL_SNIFFER_REQUEST:
        case TARN_PKTDRV_CONTROL_SNIFFER_SETUP: {
            if (output_size != nullptr) {
                *output_size = 0;
            }
            if (!sniffer) {
                return kNotImplemented;
            }
            const std::uint32_t size =
                code == TARN_PKTDRV_CONTROL_SNIFFER_REQUEST ? sizeof(std::uint16_t) : 4u;
            // Every frame on the wire reaches the socket already: the setting is only checked.
            std::uint32_t word = 0;
            return read_input(input, input_size, &word, size) ? kOk : kInvalidArguments;
        }
        case TARN_PKTDRV_CONTROL_FAST_SWITCH: {
            if (output_size != nullptr) {
                *output_size = 0;
            }
            std::uint64_t timeout = 0;
            if (!read_input(input, input_size, &timeout, sizeof(timeout))) {
                return kInvalidArguments;
            }
            return timeout == 0 ? kOk : kNotImplemented;
        }
        default:
            return Adapter::control_backend(code, input, input_size, output, output_size);
        }
    }
    bool link_up() const override { return socket_.link_up(); }

private:
    void receive_loop()
    {
        prepare_driver_thread("pktdrv-rx", driver_.config().rx_affinity);
        pollfd waits[2] = {{socket_.fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(waits, 2, kLinkPollMs);
            if (ready < 0 && errno != EINTR) {
                return;
            }
            if (waits[1].revents != 0) {
                return;
            }
            if (ready > 0 && (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
                (waits[0].revents & POLLIN) == 0) {
                return;
            }
            std::uint64_t stamped = 0;
            if (ready > 0 && (waits[0].revents & POLLIN) != 0) {
                deliver(take_frames(stamped));
            }
            deliver(link_note_when_due(stamped));
        }
    }

    // The interface flags cost a system call: they are read on a slow timer of their own, not on
    // every frame. A notification buffer when the link changed, else null. A batch just taken
    // gives its time (stamped, 0 without one): the clock is not read twice in one step.
    TARN_FRAME_BUFFER* link_note_when_due(std::uint64_t stamped)
    {
        const std::uint64_t now = stamped != 0 ? stamped : driver_time_ns();
        if (now - link_checked_ns_ < kLinkPollNs) {
            return nullptr;
        }
        link_checked_ns_ = now;
        return check_link();
    }

    // Everything waiting on the socket, in one system call, handed on as one chain. The frames
    // land in the adapter's scratch area and are copied into driver buffers, so that no buffer is
    // taken from the pool for a frame that did not come. stamped: the time the batch was
    // taken at, left as it is when the socket had nothing.
    TARN_FRAME_BUFFER* take_frames(std::uint64_t& stamped)
    {
        long lengths[kMaxBatch];
        const int got = batch_.receive(socket_, lengths);
        if (got <= 0) {
            return nullptr;
        }
        // The frames of one batch left the socket in one call: they share its time.
        const std::uint64_t now = driver_time_ns();
        stamped = now;
        TARN_FRAME_BUFFER* head = nullptr;
        TARN_FRAME_BUFFER** tail = &head;
        std::uint64_t taken = 0;
        for (int i = 0; i < got; ++i) {
            if (lengths[i] <= 0) {
                continue;
            }
            TARN_FRAME_BUFFER* buffer = driver_.pool().take();
            if (buffer == nullptr) {
                driver_.frames_dropped.fetch_add(1); // pool exhausted
                continue;
            }
            std::memcpy(buffer->data, scratch_[i], static_cast<std::size_t>(lengths[i]));
            buffer->length = static_cast<std::uint32_t>(lengths[i]);
            buffer->flags |= TARN_FRAME_FLAG_END_OF_FRAME;
            BufferPool::stamps_of_taken(buffer).received_ns = now;
            *tail = buffer;
            tail = &buffer->next;
            ++taken;
        }
        if (taken != 0) {
            driver_.frames_received.fetch_add(taken);
        }
        return head;
    }

    TARN_FRAME_BUFFER* check_link()
    {
        const bool now = socket_.link_up();
        if (now == link_) {
            return nullptr;
        }
        link_ = now;
        TARN_FRAME_BUFFER* note = driver_.pool().take();
        if (note == nullptr) {
            return nullptr;
        }
        note->flags = TARN_FRAME_FLAG_LINK_NOTE | TARN_FRAME_FLAG_END_OF_FRAME;
        note->data[0] = now ? 1 : 0;
        note->length = 1;
        return note;
    }

    std::string name_;
    RawSocket socket_;
    int stop_fd_ = -1;
    std::thread thread_;
    bool link_ = false; // receive thread only, after start
    std::uint64_t link_checked_ns_ = 0;
    std::atomic<bool> direct_{false}; // the caller receives on its own thread
    // What a redundant master programmed (see the top of the file).
    std::uint8_t scratch_[kMaxBatch][TARN_PKTDRV_BUFFER_CAPACITY];
    ReceiveBatch batch_{&scratch_[0][0], TARN_PKTDRV_BUFFER_CAPACITY, kMaxBatch};
};

} // namespace

std::shared_ptr<Adapter> make_packet_adapter(Driver& driver, TARN_PKTDRV_ADAPTER_HANDLE handle,
                                             const std::string& interface_name,
                                             TARN_PKTDRV_RECEIVE_FN receive, void* receive_context,
                                             std::string& error)
{
    if (interface_name.empty()) {
        error = "empty adapter name";
        return nullptr;
    }
    return std::make_shared<PacketAdapter>(driver, handle, interface_name, receive,
                                           receive_context);
}

} // namespace tarn::pktdrv
