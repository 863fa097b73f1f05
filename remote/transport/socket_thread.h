// The socket thread: one thread that owns a set of listening TCP ports and data channels, waits
// for all of them at once, moves bytes between the sockets and each channel's buffers, and reports
// what happens to one owner through CSocketThreadNotify. Other threads never touch a socket: the
// public operations work on the channel buffers under the thread's lock and wake the thread.
//
// The wait is an epoll set with an eventfd to wake it: an idle thread sleeps until the next idle
// report is due, not in passes of a millisecond.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <thread>
#include <vector>

namespace tarn::remote {

class CFSChannel;
class CFSPort;

// Status values of the socket layer.
inline constexpr std::uint32_t kSocketOk = 0;
inline constexpr std::uint32_t kSocketNotNow = 1;
inline constexpr std::uint32_t kSocketFailed = 0x80004005;
inline constexpr std::uint32_t kSocketTooLarge = 0x80070057;
inline constexpr std::uint32_t kSocketNoChannel = 0xFFFFFFFD;
inline constexpr std::uint32_t kSocketOpenFailed = 0xFFFFFFFF;

// Posted command codes of the thread's own.
inline constexpr std::uint32_t kSocketCommandCloseChannel = 0xFFFFFFFF;
inline constexpr std::uint32_t kSocketCommandClosePort = 0xFFFFFFFE;
inline constexpr std::uint32_t kSocketCommandNothing = 0xFFFFFFFD;
inline constexpr std::uint32_t kSocketCommandAddPort = 0xFFFFFFFC;
inline constexpr std::uint32_t kSocketCommandAddChannel = 0xFFFFFFFB;
inline constexpr std::uint32_t kSocketCommandStop = 0xFFFFFFFA;

inline constexpr std::uint32_t kSocketDefaultIdleMs = 1000;

// What a socket thread reports to its owner, all in the socket thread. OnCommand runs with the
// thread lock held, every other notification without it, so the owner may call the public
// operations from inside them.
class CSocketThreadNotify {
public:
    virtual ~CSocketThreadNotify() = default;
    // A channel's read or write failed (its close is posted), or the wait failed (handle 0; the
    // thread then ends).
    virtual void OnError(std::uint32_t handle, std::uint32_t error);
    // A channel, or with handle 0 the thread itself, was idle for longer than the idle time-out.
    virtual void OnIdle(std::uint32_t handle);
    virtual void OnCommand(std::uint32_t code, std::uint64_t argument);
    virtual void OnAccept(std::uint16_t port, std::uint32_t handle, const sockaddr_in* peer);
    virtual void OnConnect(std::uint32_t handle);
    virtual void OnReceive(std::uint32_t handle, std::uint32_t held);
    virtual void OnSendReady(std::uint32_t handle, std::uint32_t queued);
    // The channel is being closed: peer_closed 1 when the peer closed the connection, 0 for an
    // exceptional condition of the socket (a connection attempt that failed among them).
    virtual void OnClose(std::uint32_t handle, std::uint32_t peer_closed);
};

class CSocketThread {
public:
    virtual ~CSocketThread() = default;
    virtual std::uint32_t Start() = 0;
    virtual void Stop() = 0;
    virtual std::uint32_t PostCommand(std::uint32_t code, std::uint64_t argument) = 0;
    virtual void SetTimeout(std::uint32_t milliseconds) = 0;
    virtual void SetNotify(CSocketThreadNotify* notify) = 0;
    // Listens on `address` (host order; INADDR_ANY for every address of the host) and the port;
    // *port 0 takes any free port and gives the bound one back.
    virtual std::uint32_t OpenPort(std::uint16_t* port, std::uint32_t address) = 0;
    virtual void ClosePort(std::uint16_t port) = 0;
    virtual std::uint32_t OpenMulticast(const char* group, std::uint16_t port) = 0;
    virtual std::uint32_t OpenUdp(std::uint16_t port, std::uint32_t* handle) = 0;
    virtual std::uint32_t Connect(const char* host, std::uint16_t port, std::uint32_t* handle) = 0;
    virtual void CloseChannel(std::uint32_t handle) = 0;
    virtual std::uint32_t Send(std::uint32_t handle, const void* bytes, std::uint32_t count) = 0;
    virtual std::uint32_t Receive(std::uint32_t handle, void* destination, std::uint32_t count) = 0;
    virtual std::uint32_t Peek(std::uint32_t handle, void* destination, std::uint32_t* count) = 0;
    virtual std::uint32_t Discard(std::uint32_t handle, std::uint32_t count) = 0;
};

// Descriptors of one wait: a set grows to the largest descriptor it holds and keeps its room from
// pass to pass, so that the loop allocates nothing once it runs.
class SocketSet {
public:
    void Clear();
    void Add(int fd);
    bool Has(int fd) const;
    void Remove(int fd);

private:
    std::vector<std::uint64_t> m_bits;
};

// The operating system's wait: the sets in, the ready descriptors out.
class ISocketOsal {
public:
    virtual ~ISocketOsal() = default;
    // The number of ready sockets (the sets then hold only those), 0 on time-out or wake-up, a
    // negative value on failure. timeout_ms below 0 waits without limit.
    virtual int Wait(SocketSet* read, SocketSet* write, SocketSet* except, int timeout_ms) = 0;
    virtual void Wake() = 0;
};

class CFSocketThreadBase : public CSocketThread, public ISocketOsal {
public:
    CFSocketThreadBase();
    ~CFSocketThreadBase() override;

    std::uint32_t Start() override;
    void Stop() override;
    std::uint32_t PostCommand(std::uint32_t code, std::uint64_t argument) override;
    void SetTimeout(std::uint32_t milliseconds) override;
    void SetNotify(CSocketThreadNotify* notify) override;
    std::uint32_t OpenPort(std::uint16_t* port, std::uint32_t address) override;
    void ClosePort(std::uint16_t port) override;
    std::uint32_t OpenMulticast(const char* group, std::uint16_t port) override;
    std::uint32_t OpenUdp(std::uint16_t port, std::uint32_t* handle) override;
    std::uint32_t Connect(const char* host, std::uint16_t port, std::uint32_t* handle) override;
    void CloseChannel(std::uint32_t handle) override;
    std::uint32_t Send(std::uint32_t handle, const void* bytes, std::uint32_t count) override;
    std::uint32_t Receive(std::uint32_t handle, void* destination, std::uint32_t count) override;
    std::uint32_t Peek(std::uint32_t handle, void* destination, std::uint32_t* count) override;
    std::uint32_t Discard(std::uint32_t handle, std::uint32_t count) override;

    void Wake() override {}

protected:
    // Only the socket thread calls these, while it processes its commands (and Stop).
    virtual void RemoveChannel(std::uint32_t handle);
    virtual void RemovePort(std::uint16_t port);
    virtual void AddPort(CFSPort* port);
    virtual void AddChannel(CFSChannel* channel);

    CFSChannel* FindChannel(std::uint32_t handle); // under the thread lock
    const std::map<std::uint32_t, CFSChannel*>& Channels() const { return m_channels; }
    const std::vector<CFSPort*>& Ports() const { return m_ports; }

private:
    struct Command {
        std::uint32_t code;
        std::uint64_t argument;
    };

    void Run();
    bool Pass();
    void ServeChannel(CFSChannel* channel, std::uint32_t now);
    void ReadStep(CFSChannel* channel);
    void SendStep(CFSChannel* channel);
    void CompleteConnect(CFSChannel* channel);
    void CloseWith(CFSChannel* channel, std::uint32_t peer_closed);
    void FailWith(CFSChannel* channel);
    bool ProcessCommands();
    void Accept(CFSPort* port);
    std::uint32_t NextHandle();
    void DropQueuedObjects();

    std::recursive_mutex m_lock; // the thread lock
    std::vector<CFSPort*> m_ports;
    std::map<std::uint32_t, CFSChannel*> m_channels;
    std::vector<Command> m_commands;
    std::vector<Command> m_batch;
    std::uint32_t m_idle_timeout = kSocketDefaultIdleMs;
    std::uint32_t m_last_handle = 0;
    std::uint32_t m_last_thread_idle = 0;
    CSocketThreadNotify* m_notify = nullptr;

    std::thread m_thread;
    std::thread::id m_thread_id;
    std::mutex m_end_mutex;
    std::condition_variable m_end_signal;
    bool m_ended = true;

    SocketSet m_read;
    SocketSet m_write;
    SocketSet m_except;
};

// The thread both libraries make: the wait is one epoll set, woken through an eventfd.
class CFSocketThread : public CFSocketThreadBase {
public:
    CFSocketThread(); // throws std::system_error when the epoll set or the eventfd fails
    ~CFSocketThread() override;

    int Wait(SocketSet* read, SocketSet* write, SocketSet* except, int timeout_ms) override;
    void Wake() override;

protected:
    void RemoveChannel(std::uint32_t handle) override;
    void RemovePort(std::uint16_t port) override;
    void AddPort(CFSPort* port) override;
    void AddChannel(CFSChannel* channel) override;

private:
    void Register(int fd);
    void Unregister(int fd);

    int m_epoll = -1;
    int m_wake = -1;
    // Per registered descriptor the events it is selected for now; kNotRegistered otherwise.
    std::vector<std::uint32_t> m_selected;
    std::vector<int> m_registered;
    std::vector<struct epoll_event> m_events;
    SocketSet m_watched;
};

} // namespace tarn::remote
