// The driver instance behind one context word, its open adapters and what the two back ends share.
#pragma once

#include "pktdrv/buffer_pool.h"
#include "pktdrv/counted_slot.h"
#include "pktdrv/pktdrv.h"
#include "tarn/tarn_result.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarn::pktdrv {

// The master's return codes.
inline constexpr TARN_PKTDRV_RESULT kOk = TARN_S_OK;
inline constexpr TARN_PKTDRV_RESULT kTimeout = TARN_S_TIMEOUT;
inline constexpr TARN_PKTDRV_RESULT kNoMemory = TARN_E_NO_MEMORY;
inline constexpr TARN_PKTDRV_RESULT kInvalidArguments = TARN_E_INVALID_ARGUMENTS;
inline constexpr TARN_PKTDRV_RESULT kGeneral = TARN_E_GENERAL;
inline constexpr TARN_PKTDRV_RESULT kDriverInit = TARN_E_DRIVER_INIT;
inline constexpr TARN_PKTDRV_RESULT kInvalidPointer = TARN_E_INVALID_POINTER;
inline constexpr TARN_PKTDRV_RESULT kBufferLimit = TARN_E_BUFFER_LIMIT;
inline constexpr TARN_PKTDRV_RESULT kInvalidTime = TARN_E_INVALID_TIME;
inline constexpr TARN_PKTDRV_RESULT kAdapterNotFound = TARN_E_ADAPTER_NOT_FOUND;
inline constexpr TARN_PKTDRV_RESULT kNotImplemented = TARN_E_DRIVER_FUNCTION_NOT_IMPLEMENTED;
inline constexpr TARN_PKTDRV_RESULT kSystemCall = TARN_E_SYSTEM_CALL;

// Longest frame either back end puts on the wire (Ethernet without check sequence).
inline constexpr std::size_t kMaxFrameLength = 1514;
// Received frames an adapter without receive function keeps for receive before it drops.
inline constexpr std::size_t kMaxQueuedFrames = 1024;
// Buffers of one driver instance.
inline constexpr std::size_t kMaxBuffers = 8192;

struct DriverConfig {
    std::uint64_t tx_affinity = 0; // CPU mask of the send-side threads; 0 not pinned
    std::uint64_t rx_affinity = 0; // CPU mask of the receive threads; 0 not pinned
    bool receive_event = true;     // TARN_PKTDRV_CONTROL_RECEIVE_EVENT offered ("DrvReceiveEvent")
};

// Reads "DrvTxAffinity=1,DrvRxAffinity=1,DrvReceiveEvent=1"; unknown keys and malformed pairs are
// ignored.
DriverConfig parse_configuration(const char* text);

// The driver's time base: CLOCK_MONOTONIC in nanoseconds.
std::uint64_t driver_time_ns();

// Names the calling thread and pins it to the mask (0: left alone); failures are harmless.
void prepare_driver_thread(const char* name, std::uint64_t affinity);

class Driver;

// The simulated segments open on one driver instance, so that a segment's two adapters (see
// make_sim_adapter) share one segment.
struct SimSegments;
std::shared_ptr<SimSegments> make_sim_segments();

class Adapter {
public:
    Adapter(Driver& driver, TARN_PKTDRV_ADAPTER_HANDLE handle, TARN_PKTDRV_RECEIVE_FN receive_fn,
            void* receive_context);
    virtual ~Adapter();
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    // Starts the adapter's threads. Called once, before anything else.
    virtual bool start(std::string& error) = 0;
    // Ends the adapter's threads; no receive callback runs once it returns.
    virtual void stop() = 0;
    virtual TARN_PKTDRV_RESULT send(TARN_FRAME_BUFFER* chain) = 0;
    // Capabilities the back end offers (TARN_PKTDRV_CAP_..., without the link bit).
    virtual std::uint32_t offered_capabilities() const = 0;
    virtual bool link_up() const = 0;
    // Back-end control calls; the shared ones are handled by control().
    virtual TARN_PKTDRV_RESULT control_backend(std::uint32_t code, const void* input,
                                               std::uint32_t input_size, void* output,
                                               std::uint32_t* output_size);

    TARN_PKTDRV_RESULT control(std::uint32_t code, const void* input, std::uint32_t input_size,
                               void* output, std::uint32_t* output_size);
    virtual TARN_PKTDRV_RESULT receive(TARN_FRAME_BUFFER** chain_out);
    // The descriptor of TARN_PKTDRV_CONTROL_RECEIVE_EVENT, -1 when the adapter has a receive
    // function. Here: an eventfd set while frames are queued for receive.
    virtual int receive_event();
    bool has_queued_frames();
    TARN_PKTDRV_ADAPTER_HANDLE handle() const { return handle_; }
    std::uint32_t enabled_capabilities() const { return enabled_.load(); }

protected:
    // Hands a chain of received frames (each ending with END_OF_FRAME) to the caller: through the
    // receive function, or into the queue for receive. The chain is given up either way.
    void deliver(TARN_FRAME_BUFFER* chain);
    bool has_receive_function() const { return receive_ != nullptr; }

    Driver& driver_;
    std::atomic<std::uint32_t> enabled_{0}; // capabilities not switched off with call 49

private:
    void release_queue();

    TARN_PKTDRV_ADAPTER_HANDLE handle_;
    TARN_PKTDRV_RECEIVE_FN receive_;
    void* receive_context_;
    std::mutex queue_mutex_;
    TARN_FRAME_BUFFER* queue_head_ = nullptr;
    TARN_FRAME_BUFFER* queue_tail_ = nullptr;
    std::size_t queued_frames_ = 0;
    // Whether the queue holds frames: written under queue_mutex_, read without it by receive and
    // has_queued_frames, so that an adapter with nothing queued costs them no lock. A frame queued
    // just after the look is found by the next call (and its event is set).
    std::atomic<bool> queued_{false};
    int event_fd_ = -1; // under queue_mutex_: receive_event's eventfd once asked for
};

// An open adapter for the length of one call (empty when the handle is unknown). While it is
// held, closing the adapter waits before it stops and destroys it (see Driver::find).
using AdapterRef = CountedRef<TARN_PKTDRV_ADAPTER_HANDLE, Adapter>;

class Driver {
public:
    explicit Driver(const DriverConfig& config);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    const DriverConfig& config() const { return config_; }
    BufferPool& pool() { return pool_; }

    // 0 when the adapter cannot be opened.
    TARN_PKTDRV_ADAPTER_HANDLE open_adapter(const std::string& name, TARN_PKTDRV_RECEIVE_FN receive,
                                            void* receive_context);
    TARN_PKTDRV_RESULT close_adapter(TARN_PKTDRV_ADAPTER_HANDLE handle);
    void close_all();
    // Ends the instance: closes every adapter, ends a wait in progress and ends every buffer
    // handed out (none is taken, sent or released any more).
    void close();
    // Looks the handle up without a lock: see AdapterSlot.
    AdapterRef find(TARN_PKTDRV_ADAPTER_HANDLE handle);
    bool is_open(TARN_PKTDRV_ADAPTER_HANDLE handle) { return static_cast<bool>(find(handle)); }

    TARN_PKTDRV_RESULT wait(std::int32_t adapter, std::uint32_t timeout_us);
    // Wakes a wait: frames were queued for receive.
    void notify_queued();

    // Driver-wide control calls (adapter 0) and the shared part of every adapter's.
    TARN_PKTDRV_RESULT control_common(std::uint32_t code, const void* input,
                                      std::uint32_t input_size, void* output,
                                      std::uint32_t* output_size);

    std::atomic<std::uint64_t> frames_sent{0};
    std::atomic<std::uint64_t> frames_received{0};
    std::atomic<std::uint64_t> frames_dropped{0};

    // The last reason an adapter could not be opened (TARN_PKTDRV_CONTROL_OPEN_ERROR).
    std::string last_open_error();

    SimSegments& sim_segments() { return *sim_segments_; }

private:
    static constexpr std::size_t kMaxAdapters = 64;

    DriverConfig config_;
    BufferPool pool_;
    std::shared_ptr<SimSegments> sim_segments_;
    // Found without a lock (see CountedSlot); the key is the adapter's handle. `owner` is set
    // under adapters_mutex_ while the slot is taken.
    struct AdapterSlot : CountedSlot<TARN_PKTDRV_ADAPTER_HANDLE, Adapter> {
        std::shared_ptr<Adapter> owner;
    };
    // Makes the adapters of the slots given unfindable, waits for their calls and ends them.
    void retire(const std::vector<std::size_t>& slots);

    std::mutex adapters_mutex_;
    std::array<AdapterSlot, kMaxAdapters> adapters_{};
    TARN_PKTDRV_ADAPTER_HANDLE last_handle_ = 0;
    std::string last_open_error_;
    std::mutex wait_mutex_;
    std::condition_variable wait_cv_;
    std::uint64_t queued_generation_ = 0;
    std::atomic<bool> closed_{false};
};

// Copies a fixed-size answer into the caller's output: kBufferLimit (size word = needed) when it
// does not fit, kInvalidPointer without output.
TARN_PKTDRV_RESULT write_output(const void* value, std::uint32_t size, void* output,
                                std::uint32_t* output_size);
// Reads a fixed-size input: false when there is too little.
bool read_input(const void* input, std::uint32_t input_size, void* value, std::uint32_t size);

// Back ends.
std::shared_ptr<Adapter> make_packet_adapter(Driver& driver, TARN_PKTDRV_ADAPTER_HANDLE handle,
                                             const std::string& interface_name,
                                             TARN_PKTDRV_RECEIVE_FN receive, void* receive_context,
                                             std::string& error);
// `name` is the description file, optionally followed by the port: "<file>" or "<file>#0" is the
// master's primary port (port 0 of the first slave), "<file>#1" the secondary one (the ring's
// return port, or the last slave's free port). The two ports of one file on one instance share a
// segment; a port already open on every segment of the file opens a segment of its own.
std::shared_ptr<Adapter> make_sim_adapter(Driver& driver, TARN_PKTDRV_ADAPTER_HANDLE handle,
                                          const std::string& name, TARN_PKTDRV_RECEIVE_FN receive,
                                          void* receive_context, std::string& error);

// Prefix of the simulated adapters' names.
inline constexpr const char* kSimPrefix = "sim:";
// Suffix of a simulated segment's secondary port ("sim:<file>#1"); "#0" names the primary one.
inline constexpr const char* kSimSecondarySuffix = "#1";
inline constexpr const char* kSimPrimarySuffix = "#0";
// Suffix of a tap on a simulated segment's primary port ("sim:<file>#tap"): a further adapter on
// the wire into the first slave, as behind a hub. It sends into the segment there as the primary
// port's adapter does, and every frame that comes back out of that port reaches it and every
// other adapter there.
inline constexpr const char* kSimTapSuffix = "#tap";

// Environment setting naming the folder whose segment descriptions the adapter list shows.
inline constexpr const char* kSimDirVariable = "TARN_PKTDRV_SIM_DIR";
// The named pipe whose commands the first simulated segment of the process carries out.
inline constexpr const char* kSimControlVariable = "TARN_PKTDRV_SIM_CONTROL";

// The adapter names the list shows, UTF-8.
std::vector<std::string> list_adapter_names();

} // namespace tarn::pktdrv
