// The client core: connections, the sender, the reply hand-over and the management exports.
#include "remote/client/tarn_client.h"

#include "remote/transport/socket_channel.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace tarn::remote {

namespace {

// Marks a stream that has no channel yet; OnConnect and OnClose let such a stream match whatever
// handle they are given.
constexpr std::uint32_t kNoChannel = 0xFFFFFFFF;
constexpr std::uint32_t kClientFailed = 0x80004005;

// The clients of the library. Starting and stopping clients is serialised by the application, as
// are the calls on a client that is being started or stopped.
std::map<std::uint16_t, std::shared_ptr<CTarnClient>> g_clients;
// Incremented before use, so the first numbered client gets 1; SendRpcCommand falls back to the
// default client for 0.
std::uint16_t g_last_handle = 0;
std::shared_ptr<CTarnClient> g_default;

// Returns a shared pointer, so the client outlives its removal from the map for as long as the
// caller holds it. The default client is not in the map and is not found here.
std::shared_ptr<CTarnClient> find_client(std::uint16_t handle)
{
    const auto found = g_clients.find(handle);
    return found == g_clients.end() ? nullptr : found->second;
}

std::uint32_t code_of(std::uint32_t type)
{
    return type & RPC_VALUE_CODE_MASK;
}

} // namespace

CTarnClient::CTarnClient() = default;

// The socket thread holds a plain pointer to this object as its notification target, so it must be
// stopped before the members go.
CTarnClient::~CTarnClient()
{
    Disconnect();
}

// Starts the socket thread but opens no connection; Connect does that with the host and port kept
// here. They are stored only once the thread runs, and a null host becomes an empty string.
std::uint32_t CTarnClient::Init(const char* host, std::uint16_t port)
{
    try {
        m_thread = std::make_unique<CFSocketThread>();
    } catch (...) {
        return kClientFailed;
    }
    m_thread->SetTimeout(kSocketDefaultIdleMs);
    // Set before Start, so that the thread has its target from the first notification on.
    m_thread->SetNotify(this);
    const std::uint32_t started = m_thread->Start();
    if (started != kSocketOk) {
        return started;
    }
    m_port = port;
    m_host = host == nullptr ? "" : host;
    return kSocketOk;
}

// Takes no lock itself: Connect and NegotiateCapabilities call it with m_lock held. The value is
// also kept in the client, so that Connect can apply it to the stream again.
void CTarnClient::SetTransportBufferSize(std::uint32_t bytes)
{
    m_transport_buffer_size = bytes;
    if (m_stream != nullptr) {
        m_stream->SetMaxSendChunk(bytes);
    }
}

// Success means that an attempt is under way or a connection already stands, not that the server
// has accepted: the state becomes connected only in OnConnect. Without a running socket thread,
// that is before Init or after Disconnect, it fails.
std::uint32_t CTarnClient::Connect()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_thread == nullptr) {
        return kClientFailed;
    }
    if (m_stream == nullptr) {
        try {
            m_stream = std::make_unique<CRPCStream>(kNoChannel);
        } catch (...) {
            return kClientFailed;
        }
        // A new stream starts from the default chunk size; a stream kept after a lost connection
        // goes on with the size last set.
        m_transport_buffer_size = kRpcDefaultSendChunk;
    }
    if (m_stream->GetConnectionState() != kClientClosed) {
        return kSocketOk;
    }
    // Must precede the thread's Connect: in this state OnConnect accepts the channel whatever its
    // number, which the stream does not know yet.
    m_stream->SetConnectionState(kClientConnecting);
    SetTransportBufferSize(m_transport_buffer_size);
    std::uint32_t channel = kNoChannel;
    const std::uint32_t connected = m_thread->Connect(m_host.c_str(), m_port, &channel);
    if (connected != kSocketOk) {
        // Passing the stream's own channel makes OnClose match it, so the state returns to closed,
        // unanswered commands fail and a later Connect can try again.
        OnClose(m_stream->GetChannel(), 0);
        return connected;
    }
    m_stream->SetChannel(channel);
    m_stream->SetSocketThread(m_thread.get());
    return kSocketOk;
}

// OnClose has to run before the stream is dropped, since it reads the channel from it and fails
// the unanswered commands only while a stream exists.
void CTarnClient::CloseStream()
{
    if (m_stream != nullptr && m_thread != nullptr) {
        OnClose(m_stream->GetChannel(), 1);
    }
    m_stream.reset();
}

// Fails the waiting commands and drops the stream, then stops the thread, then forgets the
// commands. The null checks let it run twice, as happens when a stopped client is destroyed.
// Connecting again needs a new Init.
void CTarnClient::Disconnect()
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        CloseStream();
    }
    // Outside the lock: stopping waits for a notification in progress, which may wait for it.
    if (m_thread != nullptr) {
        m_thread->Stop();
        m_thread.reset();
    }
    m_host.clear();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_pending.clear();
}

std::uint32_t CTarnClient::GetConnectionState()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_stream == nullptr) {
        return kClientClosed;
    }
    const std::uint32_t state = m_stream->GetConnectionState();
    // Any other state of the stream is reported as closed.
    return state == kClientConnecting || state == kClientConnected ? state : kClientClosed;
}

// The flag has a mutex of its own, so that WaitClosed can sleep without holding m_lock, which the
// notifications need. It keeps its value until the next change, so a close that comes before the
// wait is not lost.
void CTarnClient::SetStateEvent(bool closed)
{
    {
        std::lock_guard<std::mutex> guard(m_state_lock);
        m_closed_signal = closed;
    }
    m_state_changed.notify_all();
}

// Returns true at once when the closed flag is already set, and false when the time runs out
// first.
bool CTarnClient::WaitClosed(std::uint32_t milliseconds)
{
    std::unique_lock<std::mutex> lock(m_state_lock);
    return m_state_changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                    [this] { return m_closed_signal; });
}

void CTarnClient::SetCommandTimeout(std::uint32_t milliseconds)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_command_timeout = milliseconds;
}

std::uint32_t CTarnClient::GetCommandTimeout()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_command_timeout;
}

std::uint32_t CTarnClient::GetCapabilityValue1()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_capability1;
}

std::uint32_t CTarnClient::GetCapabilityValue2()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_capability2;
}

std::uint32_t CTarnClient::GetTransportBufferSize()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_transport_buffer_size;
}

std::size_t CTarnClient::PendingCount()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_pending.size();
}

// The caller holds m_lock. The command enters the pending list before its bytes are queued, so
// that a reply finds it there. After a failed QueueMessage it is still in the list, and Send has
// to remove it.
bool CTarnClient::QueueCommand(const std::shared_ptr<CRPCCommandEx>& command)
{
    if (m_stream == nullptr || !command->Outgoing().Serialize()) {
        return false;
    }
    command->SetSendTime(SocketNowMs());
    m_pending.push_back(command);
    return m_stream->QueueMessage(command->Outgoing().GetBuffer(), command->GetSequence());
}

void CTarnClient::RemoveCommand(const CRPCCommandEx* command)
{
    m_pending.remove_if([command](const auto& pending) { return pending.get() == command; });
}

// Runs from OnIdle on behalf of all pending commands and from Send after its own wait. Failed
// commands stay in the list, because the Send that owns each one removes it.
void CTarnClient::CheckTimeouts()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const std::uint32_t now = SocketNowMs();
    for (const auto& command : m_pending) {
        // The unsigned difference survives a wrap of the millisecond clock: sent at 0xFFFFFFF0 and
        // checked at 0x10 gives an age of 32.
        const auto age = static_cast<std::int32_t>(now - command->GetSendTime());
        // Compared in 64 bits, so that a time-out of 0xFFFFFFFF stays a large positive number,
        // which no 32-bit age exceeds, instead of turning into -1. A command that already holds
        // reply values is not failed.
        if (age > static_cast<std::int64_t>(m_command_timeout) &&
            command->Incoming().GetCount() == 0) {
            command->SetError();
        }
    }
}

// Replies are matched by sequence number, so they may come in any order. One whose command is
// gone, for instance after a time-out, matches nothing and is dropped. The caller holds m_lock and
// has checked the stream.
void CTarnClient::DispatchReplies()
{
    std::uint32_t sequence = 0;
    CRPCBuffer* message = nullptr;
    while (m_stream->PopMessage(&sequence, &message)) {
        for (const auto& command : m_pending) {
            if (command->GetSequence() == sequence) {
                command->Incoming().Clear();
                // Send may wake up before Parse has finished; it then blocks on m_lock, held here,
                // and so does not read half-parsed values.
                command->OnReply(message);
                command->Incoming().Parse();
                break;
            }
        }
        // Gives back the popped message, whether or not a command took it.
        message->Release();
    }
}

// Queues the command under m_lock, waits without it, and copies the results back under it again.
// The caller must not hold m_lock: the mutex is recursive, so it would stay locked during the wait
// and OnReceive could not deliver the reply. Reply argument i belongs to record i, so the order of
// the records matters.
TARN_RESULT CTarnClient::Send(const char* name, TARN_VALUE_EX* const* records, std::uint32_t count)
{
    std::shared_ptr<CRPCCommandEx> command;
    try {
        command = std::make_shared<CRPCCommandEx>();
    } catch (...) {
        return TARN_E_NO_MEMORY;
    }
    std::uint32_t timeout = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (m_stream == nullptr || m_stream->GetConnectionState() == kClientClosed) {
            return TARN_E_CONNECTION;
        }
        // Read under the lock and used for the wait later, so that a change of the time-out in
        // between does not affect this wait.
        timeout = m_command_timeout;
        command->SetTimeout(timeout);
        command->SetHeader(name);
        for (std::uint32_t i = 0; i < count; ++i) {
            // The command sends the caller's buffer; it never frees it.
            TARN_VALUE_EX copy = *records[i];
            copy.type &= ~RPC_VALUE_OWNED;
            command->AddArg(copy);
        }
        if (!QueueCommand(command)) {
            RemoveCommand(command.get());
            return TARN_E_CONNECTION;
        }
    }
    command->WaitReply(timeout);
    // Fails this command now if it is overdue and unanswered, without waiting for the next idle
    // notification.
    CheckTimeouts();

    // The copy runs under the client lock: a reply that comes now waits until it is done.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (std::uint32_t i = 0; i < count; ++i) {
        TARN_VALUE_EX* caller = records[i];
        // Input records are left untouched but still count in the index, which runs over all
        // arguments.
        if ((caller->direction & RPC_DIRECTION_OUT) == 0) {
            continue;
        }
        const TARN_VALUE_EX* reply = command->GetArg(i);
        // Records before this one have already been overwritten when the call fails here.
        if (reply == nullptr) {
            RemoveCommand(command.get());
            return TARN_E_RPC_RESPONSE;
        }
        const std::uint32_t code = code_of(caller->type);
        if (code >= RPC_VALUE_VALUE && code <= RPC_VALUE_HANDLE) {
            caller->value = static_cast<std::uint32_t>(reply->value);
        } else if (code >= RPC_VALUE_BYTES && code <= RPC_VALUE_ARRAY64) {
            // Only a block of the reply fills a block: the value of another record is no length
            // (a hostile server could ask for any allocation with it).
            const std::uint32_t reply_code = code_of(reply->type);
            const std::uintptr_t length =
                reply_code >= RPC_VALUE_BYTES && reply_code <= RPC_VALUE_ARRAY64 ? reply->value : 0;
            // With a 16-byte caller block and a 100-byte reply, a record with RPC_VALUE_GROW gets
            // a new block of 100 bytes; without the flag the block stays, 16 bytes are copied and
            // value becomes 16.
            if (caller->size < length && (caller->type & RPC_VALUE_GROW) != 0) {
                // TarnRPCMalloc takes an int, so a larger length is not requested. If no block is
                // obtained, the old one stays and the data are cut to its size.
                void* grown =
                    length <= 0x7FFFFFFF ? TarnRPCMalloc(static_cast<int>(length)) : nullptr;
                if (grown != nullptr) {
                    // Only a block marked as owned is freed; memory the caller supplied itself
                    // stays with the caller. The new block is then marked, so that a later growth
                    // frees it and the holder of the record knows it came from the allocator.
                    if ((caller->type & RPC_VALUE_OWNED) != 0) {
                        TarnRPCFree(caller->data);
                    }
                    caller->type |= RPC_VALUE_OWNED;
                    caller->size = length;
                    caller->value = length;
                    caller->data = grown;
                }
            }
            const std::uintptr_t copied = std::min(caller->size, length);
            if (copied != 0 && reply->data != nullptr) {
                std::memcpy(caller->data, reply->data, copied);
            }
            caller->value = copied;
        } else {
            RemoteLog("ERROR: not supported TARN_VALUE type %u", caller->type);
        }
    }
    // The status is looked up by key, not by position. A reply without one is an error, although
    // the output records are already filled by then.
    const TARN_VALUE_EX* status = command->FindValue(RPC_KEY_STATUS);
    const TARN_RESULT result =
        status == nullptr ? TARN_E_RPC_RESPONSE : static_cast<TARN_RESULT>(status->value);
    RemoveCommand(command.get());
    return result;
}

// The output records start with usable presets, so if the call fails before they are filled, the
// client goes on with those values. The lock is taken only after SendRpcCommand returns, because
// the reply could not be processed while it is held.
TARN_RESULT CTarnClient::NegotiateCapabilities(std::uint16_t handle)
{
    TARN_VALUE_EX id{RPC_VALUE_VALUE, RPC_DIRECTION_IN, kRpcCommandGetCapabilities, 0, nullptr};
    TARN_VALUE_EX result{RPC_VALUE_VALUE, RPC_DIRECTION_OUT, kRpcResultPreset, 0, nullptr};
    TARN_VALUE_EX capability1{RPC_VALUE_VALUE, RPC_DIRECTION_OUT, 1, 0, nullptr};
    TARN_VALUE_EX capability2{RPC_VALUE_VALUE, RPC_DIRECTION_OUT, 0, 0, nullptr};
    TARN_VALUE_EX size{RPC_VALUE_VALUE, RPC_DIRECTION_OUT, kClientPresetBufferSize, 0, nullptr};
    const TARN_RESULT sent = SendRpcCommand(handle, "TarnGetRpcCapabilities", &id, &result,
                                            &capability1, &capability2, &size, nullptr);
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_capability1 = static_cast<std::uint32_t>(capability1.value);
    m_capability2 = static_cast<std::uint32_t>(capability2.value);
    std::uint32_t bytes = static_cast<std::uint32_t>(size.value);
    // The size becomes the largest chunk this client sends: 0 would send nothing, and a server
    // cannot take more than one channel buffer in one piece.
    if (bytes == 0 || bytes > kClientLargestBufferSize) {
        RemoteLog("RPC client: the server's transport buffer size %u is refused (1 to %u "
                  "allowed); %u is kept",
                  bytes, kClientLargestBufferSize, kClientPresetBufferSize);
        bytes = kClientPresetBufferSize;
    }
    SetTransportBufferSize(bytes);
    return sent;
}

// Accepts the connection when the stream is connecting, already has this channel or has none yet.
void CTarnClient::OnConnect(std::uint32_t handle)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_stream != nullptr &&
        (m_stream->GetConnectionState() == kClientConnecting || m_stream->GetChannel() == handle ||
         m_stream->GetChannel() == kNoChannel)) {
        m_stream->SetConnectionState(kClientConnected);
        m_stream->SetChannel(handle);
        // Sends what was queued while the connection was still being made.
        m_stream->SendPending();
        SetStateEvent(false);
        return;
    }
    // Nobody waits for this connection any more, for instance because the stream was dropped
    // meanwhile, so its channel is closed again.
    OnClose(handle, 1);
}

// Serves as the notification and as the common way to close, called from Connect, CloseStream,
// OnConnect and OnError; some of them hold m_lock already, which the recursive mutex allows. The
// stream object stays, so that Connect can reuse it.
void CTarnClient::OnClose(std::uint32_t handle, std::uint32_t)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_stream != nullptr &&
        (m_stream->GetChannel() == handle || m_stream->GetChannel() == kNoChannel)) {
        m_stream->SetConnectionState(kClientClosed);
        for (const auto& command : m_pending) {
            // A command that already has its reply keeps it; the others get an error, so that
            // their Send ends without a connection.
            if (command->Incoming().GetCount() == 0) {
                command->SetError();
            }
        }
    }
    if (m_thread != nullptr && handle != kNoChannel) {
        m_thread->CloseChannel(handle);
    }
    SetStateEvent(true);
}

// An error on a channel the stream no longer uses is ignored, so it cannot close a newer
// connection.
void CTarnClient::OnError(std::uint32_t handle, std::uint32_t)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_stream != nullptr && m_stream->GetChannel() == handle) {
        OnClose(handle, 0);
    }
}

void CTarnClient::OnReceive(std::uint32_t, std::uint32_t held)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_stream == nullptr) {
        return;
    }
    const std::size_t before = m_stream->ReceivedCount();
    m_stream->ReceiveFrames(held);
    // The pending list is searched only when ReceiveFrames has changed the number of received
    // messages.
    if (m_stream->ReceivedCount() != before) {
        DispatchReplies();
    }
}

void CTarnClient::OnSendReady(std::uint32_t, std::uint32_t)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_stream != nullptr) {
        m_stream->SendPending();
    }
}

// Fails overdue commands even when the server sends nothing at all.
void CTarnClient::OnIdle(std::uint32_t)
{
    CheckTimeouts();
}

// The variable arguments are TARN_VALUE_EX pointers and must end with a null pointer, which is the
// only mark of their end. Handle 0 means the default client. The local shared pointer keeps the
// client alive until Send returns.
TARN_RESULT SendRpcCommand(std::uint16_t handle, const char* name, ...)
{
    std::shared_ptr<CTarnClient> client = find_client(handle);
    if (client == nullptr && handle == 0) {
        client = g_default;
    }
    if (client == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::vector<TARN_VALUE_EX*> records;
    va_list arguments;
    va_start(arguments, name);
    for (TARN_VALUE_EX* record = va_arg(arguments, TARN_VALUE_EX*); record != nullptr;
         record = va_arg(arguments, TARN_VALUE_EX*)) {
        records.push_back(record);
    }
    va_end(arguments);
    return client->Send(name, records.data(), static_cast<std::uint32_t>(records.size()));
}

} // namespace tarn::remote

using tarn::remote::CTarnClient;
using tarn::remote::find_client;
using tarn::remote::g_clients;
using tarn::remote::g_default;
using tarn::remote::g_last_handle;

extern "C" {

TARN_API TARN_RESULT TarnRPCStartup(void)
{
    return TARN_S_OK; // the sockets of this platform need no start
}

TARN_API void TarnRPCCleanup(void) {}

// An existing default client is used again, so host and port of a later call have no effect until
// TarnRPCStopClient. If only Connect fails, the client stays and the next call tries the same
// server again.
TARN_API TARN_RESULT TarnRPCStartClient(const char* host, uint16_t port)
{
    try {
        if (g_default == nullptr) {
            auto client = std::make_shared<CTarnClient>();
            g_default = client;
            if (client->Init(host, port) != tarn::remote::kSocketOk) {
                g_default.reset();
                return TARN_E_RPC_CHANNEL;
            }
        }
        if (g_default->GetConnectionState() != tarn::remote::kClientClosed) {
            return TARN_S_OK;
        }
        const std::uint32_t connected = g_default->Connect();
        if (connected != tarn::remote::kSocketOk) {
            return connected;
        }
        // The result is not passed on: a failed negotiation does not fail the start. Handle 0
        // leads SendRpcCommand back to g_default, which is therefore set before.
        g_default->NegotiateCapabilities(0);
        return TARN_S_OK;
    } catch (...) {
        return TARN_E_RPC_CHANNEL;
    }
}

// Unlike the default client, a client that cannot connect is not kept: its number is given back,
// the caller's handle becomes 0, and the object is destroyed on return.
static TARN_RESULT start_client(const char* host, uint16_t port, const uint32_t* timeout_ms,
                                uint16_t* handle)
{
    try {
        auto client = std::make_shared<CTarnClient>();
        if (client->Init(host, port) != tarn::remote::kSocketOk) {
            return TARN_E_RPC_CHANNEL;
        }
        const std::uint16_t number = ++g_last_handle;
        if (handle != nullptr) {
            *handle = number;
        }
        if (client->Connect() != tarn::remote::kSocketOk) {
            if (handle != nullptr) {
                *handle = 0;
            }
            --g_last_handle;
            return TARN_E_RPC_CHANNEL;
        }
        // Must come before the negotiation, which finds the client in this map by its number.
        g_clients[number] = client;
        // Set before the negotiation, so that its wait already keeps to the caller's limit.
        if (timeout_ms != nullptr) {
            client->SetCommandTimeout(*timeout_ms);
        }
        client->NegotiateCapabilities(number);
        return TARN_S_OK;
    } catch (...) {
        return TARN_E_RPC_CHANNEL;
    }
}

TARN_API TARN_RESULT TarnRPCStartClientEx(const char* host, uint16_t port, uint16_t* client)
{
    return start_client(host, port, nullptr, client);
}

TARN_API TARN_RESULT TarnRPCStartClientWithTimeout(const char* host, uint16_t port,
                                                   uint32_t timeout_ms, uint16_t* client)
{
    return start_client(host, port, &timeout_ms, client);
}

TARN_API void TarnRPCStopClient(void)
{
    try {
        // Moving empties g_default before Disconnect, so calls from then on find no default
        // client; the local pointer keeps the object alive until it has stopped.
        const std::shared_ptr<CTarnClient> client = std::move(g_default);
        if (client != nullptr) {
            client->Disconnect();
        }
    } catch (...) {
    }
}

TARN_API TARN_RESULT TarnRPCStopClientEx(uint16_t handle)
{
    try {
        const auto found = g_clients.find(handle);
        if (found == g_clients.end()) {
            return TARN_E_INVALID_ARGUMENTS;
        }
        const std::shared_ptr<CTarnClient> client = std::move(found->second);
        // Removed before Disconnect, so the handle is already unknown while the client stops.
        g_clients.erase(found);
        client->Disconnect();
        return TARN_S_OK;
    } catch (...) {
        return TARN_E_INVALID_ARGUMENTS;
    }
}

// Success means that the connection is closed, a time-out that no close was signalled in the given
// time. The handle must be in the map; the default client cannot be waited for with 0.
TARN_API TARN_RESULT TarnRPCWait(uint16_t handle, uint32_t timeout_ms, uint64_t* closed_client)
{
    try {
        const std::shared_ptr<CTarnClient> client = find_client(handle);
        if (client == nullptr) {
            return TARN_E_INVALID_ARGUMENTS;
        }
        if (!client->WaitClosed(timeout_ms)) {
            return TARN_E_CALL_TIMEOUT;
        }
        if (closed_client != nullptr) {
            *closed_client = handle;
        }
        return TARN_S_OK;
    } catch (...) {
        return TARN_E_INVALID_ARGUMENTS;
    }
}

TARN_API uint32_t TarnRPCGetClientState(void)
{
    return g_default == nullptr ? tarn::remote::kClientClosed : g_default->GetConnectionState();
}

TARN_API uint32_t TarnRPCGetClientStateEx(uint16_t handle)
{
    const std::shared_ptr<CTarnClient> client = find_client(handle);
    return client == nullptr ? tarn::remote::kClientClosed : client->GetConnectionState();
}

TARN_API void TarnRPCSetCommandTimeout(uint32_t timeout_ms)
{
    if (g_default != nullptr) {
        g_default->SetCommandTimeout(timeout_ms);
    }
}

TARN_API void TarnRPCSetCommandTimeoutEx(uint16_t handle, uint32_t timeout_ms)
{
    if (const std::shared_ptr<CTarnClient> client = find_client(handle)) {
        client->SetCommandTimeout(timeout_ms);
    }
}

// Each output pointer may be null. There is no fallback to the default client for handle 0 here,
// and each value is read under its own lock, so the three need not stem from the same moment.
TARN_API TARN_RESULT TarnRPCGetCapabilities(uint16_t handle, uint32_t* capability1,
                                            uint32_t* capability2, uint32_t* transport_buffer_size)
{
    const std::shared_ptr<CTarnClient> client = find_client(handle);
    if (client == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (capability1 != nullptr) {
        *capability1 = client->GetCapabilityValue1();
    }
    if (capability2 != nullptr) {
        *capability2 = client->GetCapabilityValue2();
    }
    if (transport_buffer_size != nullptr) {
        *transport_buffer_size = client->GetTransportBufferSize();
    }
    return TARN_S_OK;
}

} // extern "C"
