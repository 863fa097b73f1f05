// The socket thread's loop, its posted commands and the public byte operations on its channels;
// the epoll wait with its eventfd wake.
#include "remote/transport/socket_thread.h"

#include "remote/transport/rpc_value.h"
#include "remote/transport/socket_channel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace tarn::remote {

namespace {

// Differs from 0, which in m_selected means a descriptor that is registered but has no events
// wanted at the moment.
constexpr std::uint32_t kNotRegistered = 0xFFFFFFFF;

// A command carries one 64-bit argument, so a new port or channel travels to the socket thread as
// its address. as_object turns it back, in ProcessCommands or in DropQueuedObjects.
template <typename T> std::uint64_t as_argument(T* object)
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
}

template <typename T> T* as_object(std::uint64_t argument)
{
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(argument));
}

// Milliseconds until a silence that began at `since` is longer than `timeout`.
std::uint32_t until_idle(std::uint32_t now, std::uint32_t since, std::uint32_t timeout)
{
    // Unsigned subtraction stays right when the millisecond clock wraps past zero between the two
    // readings.
    const std::uint32_t elapsed = now - since;
    // The extra millisecond matches the strict `>` of the idle tests in Pass. With a time-out of
    // 1000, 400 ms of silence gives 601, 1000 ms gives 1, and 1001 ms gives 0. Without it the wait
    // would end one millisecond before the silence counts as idle.
    return elapsed > timeout ? 0 : timeout - elapsed + 1;
}

// Whether the bytes of a UDP channel's Send are whole records, each a datagram that fits.
bool whole_udp_records(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t buffer_size)
{
    std::uint64_t at = 0;
    while (at < count) {
        if (count - at < kUdpRecordHeaderSize) {
            return false;
        }
        UDP_RECORD_HEADER header;
        // Copied out because a record may begin at any byte offset, where the header would not be
        // aligned.
        std::memcpy(&header, bytes + at, sizeof header);
        // The sum is made in 64 bits, so a large length cannot wrap round to a small record.
        const std::uint64_t record = std::uint64_t{kUdpRecordHeaderSize} + header.length;
        // A record must end within what is left: a length of 10 with only 9 bytes after the header
        // is refused. An empty buffer never enters the loop and counts as whole.
        if (record > count - at || record > buffer_size) {
            return false;
        }
        at += record;
    }
    return true;
}

} // namespace

// --- notifications: an owner overrides what it needs ---

void CSocketThreadNotify::OnError(std::uint32_t, std::uint32_t) {}
void CSocketThreadNotify::OnIdle(std::uint32_t) {}
void CSocketThreadNotify::OnCommand(std::uint32_t, std::uint64_t) {}
void CSocketThreadNotify::OnAccept(std::uint16_t, std::uint32_t, const sockaddr_in*) {}
void CSocketThreadNotify::OnConnect(std::uint32_t) {}
void CSocketThreadNotify::OnReceive(std::uint32_t, std::uint32_t) {}
void CSocketThreadNotify::OnSendReady(std::uint32_t, std::uint32_t) {}
void CSocketThreadNotify::OnClose(std::uint32_t, std::uint32_t) {}

// --- SocketSet ---

void SocketSet::Clear()
{
    // Zeroes the words but keeps the vector's size, so the next pass can add the same descriptors
    // without growing it.
    std::fill(m_bits.begin(), m_bits.end(), 0);
}

// The descriptor must not be negative: its index would be enormous once converted. Descriptor 70
// lands in word 1, bit 6.
void SocketSet::Add(int fd)
{
    const std::size_t word = static_cast<std::size_t>(fd) / 64;
    if (word >= m_bits.size()) {
        m_bits.resize(word + 1, 0);
    }
    m_bits[word] |= std::uint64_t{1} << (fd % 64);
}

// Unlike Add, accepts any value: a negative descriptor, or one beyond the stored words, is simply
// not in the set.
bool SocketSet::Has(int fd) const
{
    const std::size_t word = static_cast<std::size_t>(fd) / 64;
    return fd >= 0 && word < m_bits.size() && (m_bits[word] >> (fd % 64) & 1) != 0;
}

void SocketSet::Remove(int fd)
{
    const std::size_t word = static_cast<std::size_t>(fd) / 64;
    if (fd >= 0 && word < m_bits.size()) {
        m_bits[word] &= ~(std::uint64_t{1} << (fd % 64));
    }
}

// --- CFSocketThreadBase ---

CFSocketThreadBase::CFSocketThreadBase() = default;

// By now a derived class's overrides are gone, and Wake here does nothing. A class that supplies
// the wait therefore has to call Stop in its own destructor, as CFSocketThread does; this call
// then finds nothing left to join.
CFSocketThreadBase::~CFSocketThreadBase()
{
    Stop();
}

// Fails without a notify object, since the loop calls it unchecked, and fails while a thread is
// still running. Commands posted earlier stay queued, so ports and channels may be opened before
// Start and are added in the first pass.
std::uint32_t CFSocketThreadBase::Start()
{
    if (m_notify == nullptr) {
        return kSocketFailed;
    }
    std::lock_guard<std::mutex> guard(m_end_mutex);
    if (!m_ended) {
        return kSocketFailed;
    }
    if (m_thread.joinable()) {
        m_thread.join(); // ended after a failed wait; Stop has not run yet
    }
    // Set before the thread exists and under m_end_mutex, which Run takes first. The new thread
    // therefore cannot mark itself ended before this function has finished.
    m_ended = false;
    try {
        // std::thread inherits the scheduling of the thread that starts it.
        m_thread = std::thread([this] { Run(); });
    } catch (...) {
        m_ended = true;
        return kSocketFailed;
    }
    return kSocketOk;
}

// From outside, posts the stop command, waits for the thread to end, joins it, and then deletes
// all ports and channels. Calling it again, or without a started thread, only empties the lists
// and the queue.
void CFSocketThreadBase::Stop()
{
    bool joinable = false;
    {
        std::unique_lock<std::mutex> lock(m_end_mutex);
        // A thread cannot join itself, so a call from the socket thread only posts the command and
        // returns.
        if (!m_ended && std::this_thread::get_id() == m_thread_id) {
            // From inside a notification: the thread ends after this pass; whoever stops it
            // from outside joins it.
            lock.unlock();
            PostCommand(kSocketCommandStop, 0);
            return;
        }
        joinable = m_thread.joinable();
    }
    if (joinable) {
        PostCommand(kSocketCommandStop, 0);
        std::unique_lock<std::mutex> lock(m_end_mutex);
        // The thread is never killed: a notification that does not return is said, and waited
        // for.
        while (!m_end_signal.wait_for(lock, std::chrono::milliseconds(3000),
                                      [this] { return m_ended; })) {
            RemoteLog("socket thread: still waiting for the thread to end (a notification has not "
                      "returned for 3000 ms)");
        }
        lock.unlock();
        m_thread.join();
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    while (!m_ports.empty()) {
        const std::size_t before = m_ports.size();
        RemovePort(m_ports.front()->m_port);
        // Ends the loop if a RemovePort override leaves the list unchanged, which would otherwise
        // repeat for ever.
        if (m_ports.size() == before) {
            break;
        }
    }
    while (!m_channels.empty()) {
        RemoveChannel(m_channels.begin()->first);
    }
    DropQueuedObjects();
}

// ProcessCommands clears the queue once it has handled a batch, so an object still named here is
// in neither m_ports nor m_channels and is not deleted twice.
void CFSocketThreadBase::DropQueuedObjects()
{
    // Ports and channels opened but never added: nobody else holds them.
    for (const Command& command : m_commands) {
        if (command.code == kSocketCommandAddPort) {
            delete as_object<CFSPort>(command.argument);
        } else if (command.code == kSocketCommandAddChannel) {
            delete as_object<CFSChannel>(command.argument);
        }
    }
    m_commands.clear();
}

// Commands run in the order posted, at the end of a pass. The wake comes after this function gives
// up its hold on the lock, so the woken thread need not wait for it. Codes the thread does not
// know go to OnCommand, so an owner's own codes must differ from the kSocketCommand values.
std::uint32_t CFSocketThreadBase::PostCommand(std::uint32_t code, std::uint64_t argument)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_commands.push_back({code, argument});
    }
    Wake();
    return kSocketOk;
}

// Does not wake the thread: a wait already under way keeps its old length, and the new value is
// read at the start of the next pass.
void CFSocketThreadBase::SetTimeout(std::uint32_t milliseconds)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_idle_timeout = milliseconds;
}

// Takes no lock, and the loop reads the pointer without one, so set it before Start. The object
// must outlive the thread.
void CFSocketThreadBase::SetNotify(CSocketThreadNotify* notify)
{
    m_notify = notify;
}

// Counts up before returning, so the first handle is 1; 0 is left to mean the thread itself in
// OnIdle and OnError. An open that fails still uses up its number.
std::uint32_t CFSocketThreadBase::NextHandle()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return ++m_last_handle;
}

// Null for a handle whose add command has not been processed yet, as well as for one already
// removed. The pointer is good only while the lock is held, because removal deletes the channel.
CFSChannel* CFSocketThreadBase::FindChannel(std::uint32_t handle)
{
    const auto found = m_channels.find(handle);
    return found == m_channels.end() ? nullptr : found->second;
}

// The socket is opened in the caller's thread, so failure and the bound port number are known on
// return. The object then belongs to the queue, and connections are accepted only after the socket
// thread has added it. On failure *port becomes 0.
std::uint32_t CFSocketThreadBase::OpenPort(std::uint16_t* port, std::uint32_t address)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto* object = new (std::nothrow) CFSPort();
    if (object == nullptr || !object->Open(port, address)) {
        delete object;
        *port = 0;
        return kSocketOpenFailed;
    }
    PostCommand(kSocketCommandAddPort, as_argument(object));
    return kSocketOk;
}

void CFSocketThreadBase::ClosePort(std::uint16_t port)
{
    PostCommand(kSocketCommandClosePort, port);
}

// No handle is given back; the owner meets it in the channel's notifications, such as OnReceive.
std::uint32_t CFSocketThreadBase::OpenMulticast(const char* group, std::uint16_t port)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::unique_ptr<CFSMulticastChannel> channel;
    try {
        channel = std::make_unique<CFSMulticastChannel>(NextHandle());
    } catch (...) {
        return kSocketOpenFailed;
    }
    if (!channel->Open(group, port)) {
        return kSocketOpenFailed;
    }
    PostCommand(kSocketCommandAddChannel, as_argument(channel.release()));
    return kSocketOk;
}

// *handle is written only on success. The channel can be used once its add command has run; until
// then Send and Receive answer kSocketNoChannel.
std::uint32_t CFSocketThreadBase::OpenUdp(std::uint16_t port, std::uint32_t* handle)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::unique_ptr<CFSUDPChannel> channel;
    try {
        channel = std::make_unique<CFSUDPChannel>(NextHandle());
    } catch (...) {
        return kSocketOpenFailed;
    }
    if (!channel->Open(port)) {
        return kSocketOpenFailed;
    }
    *handle = channel->m_handle;
    PostCommand(kSocketCommandAddChannel, as_argument(channel.release()));
    return kSocketOk;
}

// For a channel still in the CONNECTING state the outcome comes later through CompleteConnect:
// OnConnect on success, or OnClose with peer_closed 0. A CloseChannel posted straight after this
// call is handled after the add, so it does find the channel.
std::uint32_t CFSocketThreadBase::Connect(const char* host, std::uint16_t port,
                                          std::uint32_t* handle)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::unique_ptr<CFSConnectChannel> channel;
    try {
        channel = std::make_unique<CFSConnectChannel>(NextHandle());
    } catch (...) {
        return kSocketOpenFailed;
    }
    if (!channel->Open(host, port)) {
        return kSocketOpenFailed;
    }
    *handle = channel->m_handle;
    PostCommand(kSocketCommandAddChannel, as_argument(channel.release()));
    return kSocketOk;
}

// Only posts the removal. A close asked for here is not answered by OnClose, which CloseWith alone
// sends.
void CFSocketThreadBase::CloseChannel(std::uint32_t handle)
{
    PostCommand(kSocketCommandCloseChannel, handle);
}

// All or nothing. kSocketTooLarge means that the same call can never succeed, kSocketNotNow that
// it may once the buffer has drained. With a 1000-byte buffer holding 800, 200 more are taken and
// 300 get kSocketNotNow. kSocketOk says the bytes are queued, not sent.
std::uint32_t CFSocketThreadBase::Send(std::uint32_t handle, const void* bytes, std::uint32_t count)
{
    {
        // Held for the whole access, since the socket thread deletes channels under this lock. The
        // channel's own send lock is taken second and guards the buffer against SendStep, which
        // runs without the thread lock.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        CFSChannel* channel = FindChannel(handle);
        if (channel == nullptr) {
            return kSocketNoChannel;
        }
        if (count > channel->m_buffer_size ||
            (channel->HoldsRecords() && !whole_udp_records(static_cast<const std::uint8_t*>(bytes),
                                                           count, channel->m_buffer_size))) {
            return kSocketTooLarge;
        }
        std::lock_guard<std::mutex> send(channel->m_send_lock);
        if (channel->m_buffer_size - channel->m_send_count < count) {
            return kSocketNotNow;
        }
        std::memcpy(channel->m_send.get() + channel->m_send_count, bytes, count);
        channel->m_send_count += count;
        // Makes the next pass wait for writability; the wake below ends a wait that began without
        // it.
        channel->m_send_pending = true;
    }
    Wake();
    return kSocketOk;
}

// Delivers exactly `count` bytes or none: kSocketNotNow leaves both the buffer and the destination
// untouched.
std::uint32_t CFSocketThreadBase::Receive(std::uint32_t handle, void* destination,
                                          std::uint32_t count)
{
    bool was_full = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        CFSChannel* channel = FindChannel(handle);
        if (channel == nullptr) {
            return kSocketNoChannel;
        }
        if (count > channel->m_buffer_size) {
            return kSocketTooLarge;
        }
        std::lock_guard<std::mutex> receive(channel->m_receive_lock);
        if (channel->m_receive_count < count) {
            return kSocketNotNow;
        }
        was_full = channel->m_receive_count >= channel->m_buffer_size;
        std::memcpy(destination, channel->m_receive.get(), count);
        std::memmove(channel->m_receive.get(), channel->m_receive.get() + count,
                     channel->m_receive_count - count);
        channel->m_receive_count -= count;
        // Only the step from full to not full needs a wake, because Pass leaves a full channel out
        // of the read set. A full 1000-byte buffer that gives up 200 wakes the thread; one that
        // held 800 was being read anyway. Taking 0 bytes from a full buffer changes nothing and
        // wakes nobody.
        was_full = was_full && channel->m_receive_count < channel->m_buffer_size;
    }
    if (was_full) {
        Wake(); // the channel is read again
    }
    return kSocketOk;
}

// Copies without removing. A null destination only asks how much is held. Otherwise a short buffer
// still yields its bytes: asking for 100 with 40 held copies 40, sets *count to 40 and returns
// kSocketNotNow, unlike Receive, which copies nothing then.
std::uint32_t CFSocketThreadBase::Peek(std::uint32_t handle, void* destination,
                                       std::uint32_t* count)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    CFSChannel* channel = FindChannel(handle);
    if (channel == nullptr) {
        return kSocketNoChannel;
    }
    std::lock_guard<std::mutex> receive(channel->m_receive_lock);
    if (destination == nullptr) {
        *count = channel->m_receive_count;
        return kSocketOk;
    }
    std::uint32_t status = kSocketOk;
    if (*count > channel->m_receive_count) {
        *count = channel->m_receive_count;
        status = kSocketNotNow;
    }
    std::memcpy(destination, channel->m_receive.get(), *count);
    return status;
}

std::uint32_t CFSocketThreadBase::Discard(std::uint32_t handle, std::uint32_t count)
{
    bool was_full = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        CFSChannel* channel = FindChannel(handle);
        if (channel == nullptr) {
            return kSocketNoChannel;
        }
        std::lock_guard<std::mutex> receive(channel->m_receive_lock);
        was_full = channel->m_receive_count >= channel->m_buffer_size;
        // A count of 0 means everything, as does one at or above what is held, so this never fails
        // for lack of bytes.
        if (count == 0 || count >= channel->m_receive_count) {
            channel->m_receive_count = 0;
        } else {
            std::memmove(channel->m_receive.get(), channel->m_receive.get() + count,
                         channel->m_receive_count - count);
            channel->m_receive_count -= count;
        }
        was_full = was_full && channel->m_receive_count < channel->m_buffer_size;
    }
    if (was_full) {
        Wake();
    }
    return kSocketOk;
}

// An unknown handle is ignored, because a channel may be queued for closing twice, once by the
// owner and once by CloseWith or FailWith. This is where the channel's ownership ends.
void CFSocketThreadBase::RemoveChannel(std::uint32_t handle)
{
    const auto found = m_channels.find(handle);
    if (found == m_channels.end()) {
        return;
    }
    CFSChannel* channel = found->second;
    channel->Close();
    m_channels.erase(found);
    delete channel;
}

void CFSocketThreadBase::RemovePort(std::uint16_t port)
{
    const auto found = std::find_if(m_ports.begin(), m_ports.end(),
                                    [port](const CFSPort* p) { return p->m_port == port; });
    if (found == m_ports.end()) {
        return;
    }
    CFSPort* object = *found;
    object->Close();
    m_ports.erase(found);
    delete object;
}

void CFSocketThreadBase::AddPort(CFSPort* port)
{
    m_ports.push_back(port);
}

void CFSocketThreadBase::AddChannel(CFSChannel* channel)
{
    m_channels[channel->m_handle] = channel;
}

// --- the loop ---

void CFSocketThreadBase::Run()
{
    {
        std::lock_guard<std::mutex> guard(m_end_mutex);
        m_thread_id = std::this_thread::get_id();
    }
    m_last_thread_idle = 0;
    while (Pass()) {
    }
    // Ended state and signal are set under the mutex on which Stop waits, so Stop cannot miss
    // them. Clearing the id keeps a later thread that is given the same id from being taken for
    // this one.
    std::lock_guard<std::mutex> guard(m_end_mutex);
    m_thread_id = std::thread::id();
    m_ended = true;
    m_end_signal.notify_all();
}

// One round: build the sets, wait, serve what is ready, then run the commands. The port and
// channel lists are read without the lock, since while the thread runs only this thread changes
// them, in ProcessCommands. Returns false when the loop must end.
bool CFSocketThreadBase::Pass()
{
    std::uint32_t timeout;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        timeout = m_idle_timeout;
    }
    const std::uint32_t now = SocketNowMs();
    m_read.Clear();
    m_write.Clear();
    m_except.Clear();
    std::uint32_t wait_ms = until_idle(now, m_last_thread_idle, timeout);
    for (const CFSPort* port : m_ports) {
        m_read.Add(port->m_socket);
    }
    for (const auto& [handle, channel] : m_channels) {
        if (now - channel->m_last_activity > timeout) {
            m_notify->OnIdle(handle);
            channel->m_last_activity = SocketNowMs();
        }
        // The wait lasts until the earliest idle report. With a time-out of 1000, a thread report
        // 300 ms ago allows 701 ms, and a channel silent for 900 ms cuts that to 101.
        wait_ms = std::min(wait_ms, until_idle(now, channel->m_last_activity, timeout));
        const int fd = channel->m_socket;
        // A full receive buffer is not read until its owner takes bytes out: the peer waits
        // (the socket's own buffer and TCP's window hold it back), and nothing is lost.
        if (channel->m_state == CONNECTED && channel->HeldBytes() < channel->m_buffer_size) {
            m_read.Add(fd);
        }
        // A channel still connecting is watched for writability, which marks the end of the
        // attempt. A connected one is watched only with a send pending, since an idle socket is
        // nearly always writable and would end every wait at once.
        if (channel->m_state != CONNECTED || channel->m_send_pending) {
            m_write.Add(fd);
        }
        m_except.Add(fd);
    }

    const int ready = Wait(&m_read, &m_write, &m_except, static_cast<int>(wait_ms));
    if (ready > 0) {
        // One connection per port and pass. The epoll set is level-triggered, so others still
        // waiting make the port ready again in the next pass.
        for (std::size_t i = 0; i < m_ports.size(); ++i) {
            if (m_read.Has(m_ports[i]->m_socket)) {
                Accept(m_ports[i]);
            }
        }
        const std::uint32_t served = SocketNowMs();
        for (const auto& [handle, channel] : m_channels) {
            ServeChannel(channel, served);
        }
    } else if (ready == 0) {
        const std::uint32_t after = SocketNowMs();
        // A wake-up also returns 0, so the clock decides whether the thread was really idle.
        if (after - m_last_thread_idle > timeout) {
            m_notify->OnIdle(0);
            m_last_thread_idle = after;
        }
    } else {
        // Kept first, as logging may change errno. The queue is not processed on this path: its
        // commands wait for a new Start or are dropped by Stop.
        const int error = errno;
        RemoteLog("socket thread: the wait failed [%d]; the thread ends", error);
        m_notify->OnError(0, static_cast<std::uint32_t>(error));
        return false;
    }
    // Removals run only here, after the loops over ports and channels, so a notification that
    // closes a channel cannot invalidate an iterator or a pointer in use above.
    return ProcessCommands();
}

// Reading comes first, so bytes that arrived before an error are still delivered. Each later step
// checks m_closing, because the one before may have closed the channel, and a second report or a
// write to it must not follow.
void CFSocketThreadBase::ServeChannel(CFSChannel* channel, std::uint32_t now)
{
    const int fd = channel->m_socket;
    if (m_read.Has(fd)) {
        channel->m_last_activity = now;
        ReadStep(channel);
    }
    if (!channel->m_closing && m_write.Has(fd)) {
        channel->m_last_activity = now;
        if (channel->m_state == CONNECTED) {
            SendStep(channel);
        } else if (channel->m_state == CONNECTING) {
            CompleteConnect(channel);
        }
    }
    if (!channel->m_closing && m_except.Has(fd)) {
        channel->m_last_activity = now;
        CloseWith(channel, 0);
    }
}

void CFSocketThreadBase::ReadStep(CFSChannel* channel)
{
    if (channel->m_state != CONNECTED) {
        return;
    }
    std::uint32_t added;
    std::uint32_t held;
    {
        // Released before the notifications below: this mutex is not recursive, and an owner that
        // calls Receive from OnReceive would lock it again.
        std::lock_guard<std::mutex> receive(channel->m_receive_lock);
        if (channel->m_receive_count >= channel->m_buffer_size) {
            return;
        }
        added = channel->Read();
        held = channel->m_receive_count;
    }
    if (added == CFSChannel::kIoFailed) {
        FailWith(channel);
    } else if (added == CFSChannel::kIoNothing) {
        return;
    } else if (added != 0) {
        // Reports the total now held, not just what this read added: 40 bytes left over plus 60
        // new ones give 100.
        m_notify->OnReceive(channel->m_handle, held);
    } else if (channel->IsStream()) {
        // On a stream, a read of 0 bytes means that the peer has ended the connection. On other
        // channels it is passed over.
        CloseWith(channel, 1);
    }
}

void CFSocketThreadBase::SendStep(CFSChannel* channel)
{
    std::uint32_t queued;
    bool failed = false;
    {
        std::lock_guard<std::mutex> send(channel->m_send_lock);
        queued = channel->m_send_count;
        // Reached one pass after the buffer has drained. Clearing the flag here ends the watch for
        // writability, and OnSendReady still goes out with 0, telling the owner that nothing is
        // left.
        if (queued == 0) {
            channel->m_send_pending = false;
        } else {
            const std::uint32_t taken = channel->Write();
            if (taken == CFSChannel::kIoFailed) {
                channel->m_send_count = 0;
                failed = true;
            } else if (taken != 0) {
                if (taken >= channel->m_send_count) {
                    channel->m_send_count = 0;
                } else {
                    // The unsent rest moves to the front for the next pass: 500 queued and 200
                    // taken leave 300. OnSendReady then reports 500, the count before this write.
                    std::memmove(channel->m_send.get(), channel->m_send.get() + taken,
                                 channel->m_send_count - taken);
                    channel->m_send_count -= taken;
                }
            }
        }
    }
    if (failed) {
        FailWith(channel);
        return;
    }
    m_notify->OnSendReady(channel->m_handle, queued);
}

void CFSocketThreadBase::CompleteConnect(CFSChannel* channel)
{
    int error = 0;
    socklen_t length = sizeof error;
    // Writability comes for a failed attempt as well as a good one; SO_ERROR tells them apart.
    if (::getsockopt(channel->m_socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        CloseWith(channel, 0); // the attempt failed: an exceptional condition of the socket
        return;
    }
    channel->SetUpConnected();
    m_notify->OnConnect(channel->m_handle);
}

// Removal is only posted, and runs at the end of this pass. The channel is therefore still in the
// map during OnClose, where the owner can take out the bytes left in its receive buffer.
void CFSocketThreadBase::CloseWith(CFSChannel* channel, std::uint32_t peer_closed)
{
    channel->m_closing = true;
    PostCommand(kSocketCommandCloseChannel, channel->m_handle);
    m_notify->OnClose(channel->m_handle, peer_closed);
}

// Like CloseWith, but the owner hears OnError in place of OnClose, not both.
void CFSocketThreadBase::FailWith(CFSChannel* channel)
{
    channel->m_closing = true;
    PostCommand(kSocketCommandCloseChannel, channel->m_handle);
    m_notify->OnError(channel->m_handle, SocketLastError());
}

void CFSocketThreadBase::Accept(CFSPort* port)
{
    auto* channel = new (std::nothrow) CFSAcceptChannel(NextHandle());
    if (channel == nullptr) {
        return;
    }
    if (!channel->Accept(port->m_socket)) {
        channel->Close();
        delete channel;
        return;
    }
    // Posted before OnAccept so that a CloseChannel from inside it is queued behind the add and
    // finds the channel. Send from inside OnAccept still answers kSocketNoChannel. The pointer
    // stays good here, as this same thread handles the queue later in the pass.
    PostCommand(kSocketCommandAddChannel, as_argument(channel));
    m_notify->OnAccept(port->m_port, channel->m_handle, &channel->m_peer);
}

bool CFSocketThreadBase::ProcessCommands()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    bool stop = false;
    // OnCommand may post more (the lock is re-entrant): they are processed in this batch too.
    for (std::size_t i = 0; i < m_commands.size(); ++i) {
        // Copied, and reached by index, because a command posted by OnCommand may move the
        // vector's storage.
        const Command command = m_commands[i];
        switch (command.code) {
        case kSocketCommandCloseChannel:
            RemoveChannel(static_cast<std::uint32_t>(command.argument));
            // Closing and empty commands skip OnCommand; cases that break go on to it. For the two
            // add codes the argument it sees is the object's address, not a handle.
            continue;
        case kSocketCommandClosePort:
            RemovePort(static_cast<std::uint16_t>(command.argument));
            continue;
        case kSocketCommandNothing:
            continue;
        case kSocketCommandAddPort:
            AddPort(as_object<CFSPort>(command.argument));
            break;
        case kSocketCommandAddChannel:
            AddChannel(as_object<CFSChannel>(command.argument));
            break;
        case kSocketCommandStop:
            // The rest of the batch still runs, so objects queued behind the stop are added and
            // later deleted by Stop.
            stop = true;
            break;
        default:
            break;
        }
        m_notify->OnCommand(command.code, command.argument);
    }
    m_commands.clear();
    return !stop;
}

// --- CFSocketThread: epoll and eventfd ---

CFSocketThread::CFSocketThread()
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_wake;
    if (m_epoll < 0 || m_wake < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event) != 0) {
        // Saved before the closes, which may change errno. They are done by hand because the
        // destructor does not run when a constructor throws.
        const int error = errno;
        if (m_epoll >= 0) {
            ::close(m_epoll);
        }
        if (m_wake >= 0) {
            ::close(m_wake);
        }
        throw std::system_error(error, std::generic_category(), "socket thread: epoll");
    }
    // Room for the eventfd, which is in the epoll set but in neither m_registered nor m_selected.
    m_events.resize(1);
}

// Stop has to come first: the thread waits on both descriptors, and removing channels takes their
// sockets out of the epoll set.
CFSocketThread::~CFSocketThread()
{
    Stop();
    ::close(m_epoll);
    ::close(m_wake);
}

// Adds the socket with no events wanted; Wait selects them when a pass asks. Throws if the
// descriptor is already registered or epoll refuses it.
void CFSocketThread::Register(int fd)
{
    const auto at = static_cast<std::size_t>(fd);
    if (at >= m_selected.size()) {
        m_selected.resize(at + 1, kNotRegistered);
    }
    if (m_selected[at] != kNotRegistered) {
        throw std::logic_error("socket thread: a socket registered twice");
    }
    epoll_event event{};
    event.data.fd = fd;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        throw std::system_error(errno, std::generic_category(), "socket thread: epoll_ctl");
    }
    m_selected[at] = 0;
    m_registered.push_back(fd);
    // One slot for each socket and one for the eventfd, so a single wait can return them all.
    m_events.resize(m_registered.size() + 1);
}

void CFSocketThread::Unregister(int fd)
{
    const auto at = static_cast<std::size_t>(fd);
    if (fd < 0 || at >= m_selected.size() || m_selected[at] == kNotRegistered) {
        throw std::logic_error("socket thread: a socket unregistered that is not registered");
    }
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    m_selected[at] = kNotRegistered;
    m_registered.erase(std::find(m_registered.begin(), m_registered.end(), fd));
}

void CFSocketThread::AddPort(CFSPort* port)
{
    CFSocketThreadBase::AddPort(port);
    Register(port->m_socket);
}

void CFSocketThread::AddChannel(CFSChannel* channel)
{
    CFSocketThreadBase::AddChannel(channel);
    Register(channel->m_socket);
}

void CFSocketThread::RemoveChannel(std::uint32_t handle)
{
    CFSChannel* channel = FindChannel(handle);
    if (channel != nullptr) {
        // Done before the base class closes the socket, while the descriptor still names it;
        // afterwards the system may give the number to another socket.
        Unregister(channel->m_socket);
    }
    CFSocketThreadBase::RemoveChannel(handle);
}

void CFSocketThread::RemovePort(std::uint16_t port)
{
    const auto& ports = Ports();
    const auto found = std::find_if(ports.begin(), ports.end(),
                                    [port](const CFSPort* p) { return p->m_port == port; });
    if (found != ports.end()) {
        Unregister((*found)->m_socket);
    }
    CFSocketThreadBase::RemovePort(port);
}

int CFSocketThread::Wait(SocketSet* read, SocketSet* write, SocketSet* except, int timeout_ms)
{
    for (const int fd : m_registered) {
        const std::uint32_t wanted =
            (read->Has(fd) ? EPOLLIN | EPOLLRDHUP : 0u) | (write->Has(fd) ? EPOLLOUT : 0u);
        std::uint32_t& selected = m_selected[static_cast<std::size_t>(fd)];
        // The kernel is told only of changes. A quiet connected channel keeps EPOLLIN and
        // EPOLLRDHUP from pass to pass; a Send adds EPOLLOUT with one call, and another takes it
        // away once the buffer has drained.
        if (wanted != selected) {
            epoll_event event{};
            event.events = wanted;
            event.data.fd = fd;
            ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
            selected = wanted;
        }
    }
    const int count =
        ::epoll_wait(m_epoll, m_events.data(), static_cast<int>(m_events.size()), timeout_ms);
    if (count < 0) {
        // A signal counts as a wait that ran out: Pass looks at the clock, runs the commands and
        // waits again.
        return errno == EINTR ? 0 : -1;
    }
    read->Clear();
    write->Clear();
    m_watched = *except; // keeps its room: no allocation once the sets have grown
    except->Clear();
    int ready = 0;
    for (int i = 0; i < count; ++i) {
        const epoll_event& event = m_events[static_cast<std::size_t>(i)];
        const int fd = event.data.fd;
        // Tested before m_selected is indexed, as the eventfd has no entry there. The first read
        // resets the counter however many wakes it holds, and the next fails instead of blocking.
        // A wake alone leaves the result at 0.
        if (fd == m_wake) {
            std::uint64_t wakes;
            while (::read(m_wake, &wakes, sizeof wakes) > 0) {
            }
            continue;
        }
        const std::uint32_t selected = m_selected[static_cast<std::size_t>(fd)];
        bool any = false;
        // A hang-up counts as readable, so ReadStep finds the end of the stream and reports a
        // close by the peer. The test of `selected` is needed because epoll reports EPOLLHUP even
        // when it was not asked for.
        if ((event.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) != 0 && (selected & EPOLLIN) != 0) {
            read->Add(fd);
            any = true;
        }
        if ((event.events & EPOLLOUT) != 0 && (selected & EPOLLOUT) != 0) {
            write->Add(fd);
            any = true;
        }
        // An error, or a hang-up where nothing reads, is the socket's exceptional condition.
        if (m_watched.Has(fd) && ((event.events & EPOLLERR) != 0 ||
                                  ((event.events & EPOLLHUP) != 0 && (selected & EPOLLIN) == 0))) {
            except->Add(fd);
            any = true;
        }
        ready += any ? 1 : 0;
    }
    return ready;
}

// Any thread may call this. A wake sent before the wait begins is not lost, since the counter
// stays readable until Wait drains it. The write can be ignored if the counter is full, because a
// wake is then already pending.
void CFSocketThread::Wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
}

} // namespace tarn::remote
