/*
 * Opens adapters into a fixed table of counted slots, passes received chains to a callback or a
 * queue, and answers control requests. A chain enters through deliver; without a callback it is
 * split into frames and queued until receive takes the whole queue, and notify_queued wakes the
 * threads in wait. Calls find an adapter without a lock, through the slot's key. Closing therefore
 * follows a fixed order: clear the key, drain the calls, stop the adapter, free the slot. All
 * adapters share the driver's buffer pool and frame counters.
 */
#include "pktdrv/driver.h"

#include "base/deadline.h"
#include "pktdrv/frame_chain.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tarn::pktdrv {

// Reads comma-separated key=value pairs. "DrvTxAffinity=0x4,DrvReceiveEvent=0" sets tx_affinity to
// 4 and receive_event to false. Unknown keys and values that are not numbers are skipped and leave
// the default; of a repeated key the last one counts.
DriverConfig parse_configuration(const char* text)
{
    DriverConfig config;
    if (text == nullptr) {
        return config;
    }
    const std::string all = text;
    std::size_t position = 0;
    // The last pair ends at all.size(), which moves position one past it and ends the loop. An
    // empty text gives one empty pair, which has no '=' and is skipped.
    while (position <= all.size()) {
        std::size_t end = all.find(',', position);
        if (end == std::string::npos) {
            end = all.size();
        }
        const std::string pair = all.substr(position, end - position);
        const std::size_t equals = pair.find('=');
        if (equals != std::string::npos) {
            const std::string key = pair.substr(0, equals);
            const std::string value = pair.substr(equals + 1);
            char* value_end = nullptr;
            // Base 0 takes the base from the prefix: 0x10 is 16, 010 is 8 and 10 is 10. The end
            // pointer then rejects trailing text, so "4x" is no number.
            const unsigned long long number = std::strtoull(value.c_str(), &value_end, 0);
            const bool numeric = !value.empty() && value_end != nullptr && *value_end == '\0';
            if (numeric && key == "DrvTxAffinity") {
                config.tx_affinity = number;
            } else if (numeric && key == "DrvRxAffinity") {
                config.rx_affinity = number;
            } else if (numeric && key == "DrvReceiveEvent") {
                config.receive_event = number != 0;
            }
        }
        position = end + 1;
    }
    return config;
}

std::uint64_t driver_time_ns()
{
    return base::monotonic_ns();
}

// Works on the calling thread, so a thread has to call it for itself. Bit n of the mask stands for
// CPU n: 0x5 allows CPUs 0 and 2. A mask of 0 leaves the affinity as it is.
void prepare_driver_thread(const char* name, std::uint64_t affinity)
{
    pthread_setname_np(pthread_self(), name);
    if (affinity == 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned cpu = 0; cpu < 64; ++cpu) {
        if ((affinity >> cpu) & 1u) {
            CPU_SET(cpu, &set);
        }
    }
    // A mask naming no CPU of this machine is refused by the kernel; the thread then runs
    // unpinned, which is what a driver on a smaller machine should do.
    (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Copies a fixed-size result out and sets *output_size to its size. When the result does not fit,
// nothing is copied but the needed size is still reported: 8 bytes into a buffer of 4 gives
// kBufferLimit and *output_size 8. A caller can thus ask for the size with a null output, which
// returns kInvalidPointer.
TARN_PKTDRV_RESULT write_output(const void* value, std::uint32_t size, void* output,
                                std::uint32_t* output_size)
{
    if (output == nullptr || output_size == nullptr) {
        if (output_size != nullptr) {
            *output_size = size;
        }
        return kInvalidPointer;
    }
    if (*output_size < size) {
        *output_size = size;
        return kBufferLimit;
    }
    std::memcpy(output, value, size);
    *output_size = size;
    return kOk;
}

// Input longer than the value is accepted and the rest ignored; on false the value is unchanged.
// The copy spares the caller's pointer any alignment rule.
bool read_input(const void* input, std::uint32_t input_size, void* value, std::uint32_t size)
{
    if (input == nullptr || input_size < size) {
        return false;
    }
    std::memcpy(value, input, size);
    return true;
}

// ---------------------------------------------------------------------------------------------

Adapter::Adapter(Driver& driver, TARN_PKTDRV_ADAPTER_HANDLE handle,
                 TARN_PKTDRV_RECEIVE_FN receive_fn, void* receive_context)
    : driver_(driver), handle_(handle), receive_(receive_fn), receive_context_(receive_context)
{
}

// The queued buffers go back to the driver's pool, so the pool has to outlive its adapters. The
// event descriptor belongs to the adapter, and one handed out by receive_event ends here.
Adapter::~Adapter()
{
    release_queue();
    if (event_fd_ >= 0) {
        ::close(event_fd_);
    }
}

// Made on first request, then the same descriptor each time. An adapter with a callback never
// queues, so it has no event.
int Adapter::receive_event()
{
    if (receive_ != nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(queue_mutex_);
    if (event_fd_ < 0) {
        // Frames may have been queued before anyone asked for the event, so it starts out set in
        // that case. The mutex keeps deliver from queueing between this test and the creation.
        event_fd_ = ::eventfd(queue_head_ != nullptr ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    return event_fd_;
}

void Adapter::release_queue()
{
    std::lock_guard<std::mutex> guard(queue_mutex_);
    driver_.pool().give_chain(queue_head_);
    queue_head_ = queue_tail_ = nullptr;
    queued_frames_ = 0;
    queued_.store(false);
}

// Takes over the whole chain. It ends up with the callback, in the queue, or back in the pool when
// it is refused or the queue is full.
void Adapter::deliver(TARN_FRAME_BUFFER* chain)
{
    if (chain == nullptr) {
        return;
    }
    // Sent buffers that come back as the answer are the caller's again.
    driver_.pool().hand_back(chain);
    if (receive_ != nullptr) {
        const TARN_PKTDRV_RESULT result = receive_(receive_context_, handle_, chain);
        // A result with bit 0x8000 set is a refusal and leaves the chain with the driver. After
        // any other result the chain is the callee's and must not be touched here.
        if ((result & 0x8000u) != 0) {
            driver_.pool().give_chain(chain); // the callee refused it
        }
        return;
    }
    {
        std::lock_guard<std::mutex> guard(queue_mutex_);
        for_each_frame(chain, [&](const FrameSpan& frame) {
            // Cuts the frame off from the rest of the chain, so that give_chain below returns this
            // frame only and the queue's last buffer links to nothing.
            frame.last->next = nullptr;
            // With a full queue the arriving frame is dropped and the older ones stay. The walk
            // goes on, so each further frame is given back and counted too.
            if (queued_frames_ >= kMaxQueuedFrames) {
                driver_.pool().give_chain(frame.first);
                driver_.frames_dropped.fetch_add(1);
                return true;
            }
            if (queue_tail_ == nullptr) {
                queue_head_ = frame.first;
            } else {
                queue_tail_->next = frame.first;
            }
            queue_tail_ = frame.last;
            ++queued_frames_;
            return true;
        });
        queued_.store(queue_head_ != nullptr);
        if (event_fd_ >= 0 && queue_head_ != nullptr) {
            const std::uint64_t one = 1;
            (void)!::write(event_fd_, &one, sizeof(one));
        }
    }
    // Called after queue_mutex_ is released and after queued_ is stored, so a woken waiter sees
    // the frames through has_queued_frames.
    driver_.notify_queued();
}

// Hands the whole queue over as one chain, which the caller then has to release. An empty queue is
// no error: it gives kOk and a null chain, also when another thread empties it between the test of
// queued_ and the lock.
TARN_PKTDRV_RESULT Adapter::receive(TARN_FRAME_BUFFER** chain_out)
{
    if (chain_out == nullptr) {
        return kInvalidPointer;
    }
    // With nothing queued the event is not set either: only a call that empties the queue
    // clears it, and it is set only while frames are queued.
    if (!queued_.load()) {
        *chain_out = nullptr;
        return kOk;
    }
    std::lock_guard<std::mutex> guard(queue_mutex_);
    if (event_fd_ >= 0) {
        std::uint64_t value = 0;
        (void)!::read(event_fd_, &value, sizeof(value)); // the queue is emptied now
    }
    *chain_out = queue_head_;
    queue_head_ = queue_tail_ = nullptr;
    queued_frames_ = 0;
    queued_.store(false);
    return kOk;
}

bool Adapter::has_queued_frames()
{
    return queued_.load();
}

// The fallback for codes that control does not handle itself. Only a timed send mode of 0
// succeeds; another mode, a short input or another code gives kNotImplemented.
TARN_PKTDRV_RESULT Adapter::control_backend(std::uint32_t code, const void* input,
                                            std::uint32_t input_size, void*,
                                            std::uint32_t* output_size)
{
    if (output_size != nullptr) {
        *output_size = 0;
    }
    // Switching timed send off is always possible, also where there is none.
    std::uint32_t mode = 0;
    if (code == TARN_PKTDRV_CONTROL_TIMED_SEND && read_input(input, input_size, &mode, 4) &&
        mode == 0) {
        return kOk;
    }
    return kNotImplemented;
}

TARN_PKTDRV_RESULT Adapter::control(std::uint32_t code, const void* input, std::uint32_t input_size,
                                    void* output, std::uint32_t* output_size)
{
    switch (code) {
    case TARN_PKTDRV_CONTROL_GET_CAPS: {
        std::uint32_t word = enabled_.load() & offered_capabilities();
        // The link bit is added after the mask, so it follows the link's present state even when
        // DISABLE_CAPS has cleared it from enabled_.
        if (link_up()) {
            word |= TARN_PKTDRV_CAP_LINK;
        }
        return write_output(&word, sizeof(word), output, output_size);
    }
    case TARN_PKTDRV_CONTROL_DISABLE_CAPS: {
        std::uint32_t keep = 0;
        if (!read_input(input, input_size, &keep, sizeof(keep))) {
            return kInvalidArguments;
        }
        // The input names the capabilities to keep, and bits can only be cleared: with 0x7
        // enabled, keeping 0x5 leaves 0x5, and a later 0x7 does not bring 0x2 back.
        enabled_.fetch_and(keep);
        if (output_size != nullptr) {
            *output_size = 0;
        }
        return kOk;
    }
    case TARN_PKTDRV_CONTROL_RECEIVE_EVENT: {
        const std::int32_t fd = driver_.config().receive_event ? receive_event() : -1;
        if (fd < 0) {
            if (output_size != nullptr) {
                *output_size = 0;
            }
            return kNotImplemented;
        }
        return write_output(&fd, sizeof(fd), output, output_size);
    }
    case TARN_PKTDRV_CONTROL_GET_TIME:
    case TARN_PKTDRV_CONTROL_STATISTIC:
        return driver_.control_common(code, input, input_size, output, output_size);
    default:
        return control_backend(code, input, input_size, output, output_size);
    }
}

// ---------------------------------------------------------------------------------------------

Driver::Driver(const DriverConfig& config)
    : config_(config), pool_(kMaxBuffers), sim_segments_(make_sim_segments())
{
}

// Stops the adapters while the pool and the counters they use still exist. After close() there is
// normally nothing left to do, as the keys are already 0.
Driver::~Driver()
{
    close_all();
}

namespace {
bool starts_with(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}
} // namespace

TARN_PKTDRV_ADAPTER_HANDLE
Driver::open_adapter(const std::string& name, TARN_PKTDRV_RECEIVE_FN receive, void* receive_context)
{
    // Held through making and starting the adapter, so that two opens cannot pick the same slot.
    // Nothing in start may therefore wait for a call that needs this mutex, such as
    // last_open_error.
    std::lock_guard<std::mutex> guard(adapters_mutex_);
    std::size_t slot = kMaxAdapters;
    for (std::size_t i = 0; i < kMaxAdapters; ++i) {
        // The owner and not the key marks a slot as taken: while an adapter is closing its key is
        // already 0 but its object still exists.
        if (!adapters_[i].owner) {
            slot = i;
            break;
        }
    }
    if (slot == kMaxAdapters) {
        last_open_error_ = "too many open adapters";
        return 0;
    }
    // The handle's low byte is the slot + 1, the high byte a generation, so that a closed handle
    // is not mistaken for the adapter opened next in its slot.
    const auto generation = static_cast<std::uint16_t>(((last_handle_ >> 8) + 1) & 0xFF);
    // After last_handle_ 0x0503 the next open in slot 0 gets 0x0601. After 0xFF03 the generation
    // wraps to 0 and the handle is 0x0001; the slot part is at least 1, so a handle is never the 0
    // that means failure.
    const auto handle = static_cast<TARN_PKTDRV_ADAPTER_HANDLE>((generation << 8) | (slot + 1));
    std::string error;
    std::shared_ptr<Adapter> adapter;
    if (starts_with(name, kSimPrefix)) {
        adapter = make_sim_adapter(*this, handle, name.substr(std::strlen(kSimPrefix)), receive,
                                   receive_context, error);
    } else {
        adapter = make_packet_adapter(*this, handle, name, receive, receive_context, error);
    }
    if (adapter && !adapter->start(error)) {
        // start may have failed halfway, so stop has to cope with an adapter that is only partly
        // running.
        adapter->stop();
        adapter.reset();
    }
    if (!adapter) {
        last_open_error_ = error;
        return 0;
    }
    last_handle_ = handle;
    AdapterSlot& taken = adapters_[slot];
    Adapter* const found = adapter.get();
    taken.owner = std::move(adapter);
    taken.publish(found, handle); // findable from here on
    return handle;
}

// The result counts as a running call until it is destroyed. A thread that holds one must not
// close the same adapter, because drain would wait for that thread itself.
AdapterRef Driver::find(TARN_PKTDRV_ADAPTER_HANDLE handle)
{
    const std::size_t index = (handle & 0xFFu);
    // A low byte of 0 names no slot. This also keeps handle 0 from matching the key of an empty
    // slot.
    if (index == 0 || index > kMaxAdapters) {
        return {};
    }
    return AdapterRef(adapters_[index - 1], handle);
}

TARN_PKTDRV_RESULT Driver::close_adapter(TARN_PKTDRV_ADAPTER_HANDLE handle)
{
    const std::size_t index = (handle & 0xFFu);
    if (index == 0 || index > kMaxAdapters) {
        return kAdapterNotFound;
    }
    {
        std::lock_guard<std::mutex> guard(adapters_mutex_);
        AdapterSlot& slot = adapters_[index - 1];
        // Test and clearing happen under one lock, so of two threads closing the same handle one
        // goes on to retire and the other gets kAdapterNotFound.
        if (slot.key.load() != handle) {
            return kAdapterNotFound;
        }
        slot.key.store(0); // no caller finds it from here on
    }
    retire({index - 1});
    notify_queued(); // a wait for this adapter ends
    return kOk;
}

void Driver::close_all()
{
    std::vector<std::size_t> slots;
    {
        std::lock_guard<std::mutex> guard(adapters_mutex_);
        for (std::size_t i = 0; i < kMaxAdapters; ++i) {
            if (adapters_[i].key.load() != 0) {
                adapters_[i].key.store(0);
                slots.push_back(i);
            }
        }
    }
    retire(slots);
}

// Expects slots whose keys the caller has already cleared. The waits and the stops run without
// adapters_mutex_, so other adapters can be opened and closed meanwhile.
void Driver::retire(const std::vector<std::size_t>& slots)
{
    // Calls that found an adapter before its handle was cleared end first; a call on an adapter
    // does not wait for anything the close would have to end.
    for (const std::size_t i : slots) {
        adapters_[i].drain();
    }
    std::vector<std::shared_ptr<Adapter>> ending;
    {
        std::lock_guard<std::mutex> guard(adapters_mutex_);
        for (const std::size_t i : slots) {
            ending.push_back(adapters_[i].owner);
        }
    }
    for (auto& adapter : ending) {
        adapter->stop();
    }
    // ending is declared before this guard and so destroyed after it: the references it holds are
    // dropped once the mutex is free.
    std::lock_guard<std::mutex> guard(adapters_mutex_);
    for (const std::size_t i : slots) {
        adapters_[i].object.store(nullptr);
        adapters_[i].owner.reset(); // the slot may be taken again
    }
}

void Driver::close()
{
    // Set before the wake-up below, so that a woken waiter finds it and leaves. The adapters end
    // before the pool closes, while it still accepts their buffers.
    closed_.store(true);
    close_all();
    pool_.close();
    notify_queued();
}

std::string Driver::last_open_error()
{
    std::lock_guard<std::mutex> guard(adapters_mutex_);
    return last_open_error_;
}

void Driver::notify_queued()
{
    {
        std::lock_guard<std::mutex> guard(wait_mutex_);
        ++queued_generation_;
    }
    wait_cv_.notify_all();
}

// Waits until the given adapter has queued frames, or any open adapter when the number is
// negative. The time is capped at 10 seconds, and a timeout of 0 amounts to a poll.
TARN_PKTDRV_RESULT Driver::wait(std::int32_t adapter, std::uint32_t timeout_us)
{
    constexpr std::uint32_t kLongestWaitUs = 10u * 1000u * 1000u;
    const base::Deadline deadline(std::chrono::microseconds(std::min(timeout_us, kLongestWaitUs)));
    auto ready = [&]() {
        if (adapter >= 0) {
            // The reference lives only for this test. One kept while sleeping would hold up the
            // adapter's close until the wait ended.
            const AdapterRef one = find(static_cast<TARN_PKTDRV_ADAPTER_HANDLE>(adapter));
            return one && one->has_queued_frames();
        }
        for (const AdapterSlot& slot : adapters_) {
            const TARN_PKTDRV_ADAPTER_HANDLE handle = slot.key.load();
            if (handle == 0) {
                continue;
            }
            const AdapterRef one = find(handle);
            if (one && one->has_queued_frames()) {
                return true;
            }
        }
        return false;
    };
    if (adapter >= 0 && !find(static_cast<TARN_PKTDRV_ADAPTER_HANDLE>(adapter))) {
        return kAdapterNotFound;
    }
    std::unique_lock<std::mutex> lock(wait_mutex_);
    for (;;) {
        // Read before the tests below, which run unlocked. If a frame arrives after ready() but
        // before the sleep, the generation no longer equals seen and wait_until returns at once,
        // so no wake-up is lost.
        const std::uint64_t seen = queued_generation_;
        lock.unlock();
        if (closed_.load()) {
            return kInvalidArguments; // the instance ended: as for a context no longer known
        }
        if (adapter >= 0 && !is_open(static_cast<TARN_PKTDRV_ADAPTER_HANDLE>(adapter))) {
            return kAdapterNotFound; // closed while we waited
        }
        if (ready()) {
            return kOk;
        }
        lock.lock();
        if (!wait_cv_.wait_until(lock, deadline.end(),
                                 [&] { return queued_generation_ != seen; })) {
            lock.unlock();
            // One last look, for frames that came as the time ran out.
            return ready() ? kOk : kTimeout;
        }
    }
}

TARN_PKTDRV_RESULT Driver::control_common(std::uint32_t code, const void* input,
                                          std::uint32_t input_size, void* output,
                                          std::uint32_t* output_size)
{
    switch (code) {
    case TARN_PKTDRV_CONTROL_GET_TIME: {
        const std::uint64_t now = driver_time_ns();
        return write_output(&now, sizeof(now), output, output_size);
    }
    case TARN_PKTDRV_CONTROL_STATISTIC:
    case TARN_PKTDRV_CONTROL_FRAME_TIME: {
        if (input == nullptr || input_size < 4) {
            return kInvalidArguments;
        }
        // A received chain in place of a selector asks for that frame's time stamp.
        if (BufferPool::Stamps* stamps = pool_.stamps_of(input)) {
            const std::uint64_t value =
                code == TARN_PKTDRV_CONTROL_STATISTIC ? stamps->received_ns : stamps->sent_ns;
            if (value == 0) {
                if (output_size != nullptr) {
                    *output_size = 0;
                }
                return kInvalidTime;
            }
            return write_output(&value, sizeof(value), output, output_size);
        }
        // Only a buffer of the pool has a sent time; selectors are for STATISTIC alone.
        if (code == TARN_PKTDRV_CONTROL_FRAME_TIME) {
            return kInvalidArguments;
        }
        std::uint32_t selector = 0;
        std::memcpy(&selector, input, sizeof(selector));
        std::uint64_t value = 0;
        switch (selector) {
        case TARN_PKTDRV_STAT_TIME:
            value = driver_time_ns();
            break;
        case TARN_PKTDRV_STAT_FRAMES_SENT:
            value = frames_sent.load();
            break;
        case TARN_PKTDRV_STAT_FRAMES_RECEIVED:
            value = frames_received.load();
            break;
        case TARN_PKTDRV_STAT_FRAMES_DROPPED:
            value = frames_dropped.load();
            break;
        case TARN_PKTDRV_STAT_BUFFERS_IN_USE:
            value = pool_.in_use();
            break;
        default:
            if (output_size != nullptr) {
                *output_size = 0;
            }
            return kInvalidArguments;
        }
        return write_output(&value, sizeof(value), output, output_size);
    }
    case TARN_PKTDRV_CONTROL_OPEN_ERROR: {
        if (output == nullptr || output_size == nullptr || *output_size == 0) {
            if (output_size != nullptr) {
                *output_size = 0;
            }
            return kInvalidPointer;
        }
        const std::string text = last_open_error();
        // Unlike write_output this shortens the text to fit, with room kept for the final NUL:
        // "too many open adapters" into 10 bytes gives its first 9 characters, the NUL and a size
        // of 10. The size is at least 1 here, so the subtraction cannot wrap.
        const std::size_t length = std::min<std::size_t>(text.size(), *output_size - 1u);
        std::memcpy(output, text.data(), length);
        static_cast<char*>(output)[length] = '\0';
        *output_size = static_cast<std::uint32_t>(length + 1u);
        return kOk;
    }
    default:
        if (output_size != nullptr) {
            *output_size = 0;
        }
        return kNotImplemented;
    }
}

} // namespace tarn::pktdrv
