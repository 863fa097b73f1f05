// The TCP server core: listening, the connections and their framing objects, the hand-over of
// complete messages to the executor and the reply path back.
#include "remote/server/tarn_server.h"

#include <arpa/inet.h>
#include <cstring>
#include <new>
#include <string>

namespace tarn::remote {

namespace {

// Owns the listening socket thread and the map from channel handle to framing object, and moves
// messages between them. Socket events arrive as notifications and run under the server lock:
// accepting adds an entry, receiving passes complete messages to the executor, and a close or an
// error takes the entry out. Replies return through SendReply on the caller's thread, which needs
// just the reply lock and a short look-up in the map. StartListening and StopListening bracket all
// this, and SetPort runs them as stop, then start.
constexpr std::uint32_t kServerFailed = 0x80004005;
constexpr std::size_t kAccessTextSize = 1024;

std::string dotted(std::uint32_t address)
{
    in_addr in{};
    in.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

bool is_separator(char c)
{
    return c == ',' || c == ' ' || c == '\t';
}

} // namespace

bool ParseListenAddress(const char* text, std::uint32_t* address)
{
    in_addr in{};
    // inet_pton takes exactly four decimal parts: no octal, no short forms, no names.
    if (text == nullptr || ::inet_pton(AF_INET, text, &in) != 1) {
        return false;
    }
    *address = ntohl(in.s_addr);
    return true;
}

// Steps over separators one at a time, so a comma followed by a space makes no empty entry.
// Entries collect in a local list that replaces the caller's only at the end; one bad entry
// rejects the whole text. Null counts as empty.
bool ParseAllowedClients(const char* text, std::vector<std::uint32_t>* allowed)
{
    std::vector<std::uint32_t> parsed;
    for (const char* at = text == nullptr ? "" : text; *at != '\0';) {
        if (is_separator(*at)) {
            ++at;
            continue;
        }
        const char* end = at;
        while (*end != '\0' && !is_separator(*end)) {
            ++end;
        }
        std::uint32_t address = 0;
        if (!ParseListenAddress(std::string(at, end).c_str(), &address)) {
            return false;
        }
        parsed.push_back(address);
        at = end;
    }
    *allowed = std::move(parsed);
    return true;
}

bool ReadServerAccess(IniReader reader, ServerAccess* access)
{
    char listen[kAccessTextSize] = {};
    // The default is in place before the reader runs, so a missing key leaves a text that parses.
    // Copying one byte less than the zeroed buffer holds keeps it terminated.
    std::strncpy(listen, kRpcDefaultListenAddress, sizeof listen - 1);
    char clients[kAccessTextSize] = {};
    reader(nullptr, RPC_ACCESS_SECTION, RPC_LISTEN_ADDRESS_KEY, TARN_INI_TYPE_STRING, listen,
           sizeof listen);
    reader(nullptr, RPC_ACCESS_SECTION, RPC_ALLOWED_CLIENTS_KEY, TARN_INI_TYPE_STRING, clients,
           sizeof clients);
    ServerAccess read;
    if (!ParseListenAddress(listen, &read.listen_address)) {
        RemoteLog("RPC server: %s=%s is refused: it must be one dotted IPv4 address "
                  "(0.0.0.0 for every address of the host)",
                  RPC_LISTEN_ADDRESS_KEY, listen);
        return false;
    }
    if (!ParseAllowedClients(clients, &read.allowed)) {
        RemoteLog("RPC server: %s=%s is refused: it must be dotted IPv4 addresses separated by "
                  "commas or spaces",
                  RPC_ALLOWED_CLIENTS_KEY, clients);
        return false;
    }
    *access = std::move(read);
    return true;
}

CTarnServer::CTarnServer() = default;

CTarnServer::~CTarnServer()
{
    // The socket thread calls back into this object, so it has to be stopped before the members
    // go.
    StopListening();
}

// The client list is consulted at each accept, the listen address only when a port is opened.
void CTarnServer::SetAccess(const ServerAccess& access)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_access = access;
}

// The server does not own the executor. Since messages are handed over under this lock, the
// previous executor is no longer in use once another thread's call returns, and may then be
// destroyed.
void CTarnServer::SetExecutor(IRpcMessageSink* executor)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_executor = executor;
}

std::uint32_t CTarnServer::StartListening()
{
    if (m_port == 0 || m_thread != nullptr) {
        return kServerFailed;
    }
    try {
        m_thread = std::make_unique<CFSocketThread>();
    } catch (...) {
        return kServerFailed;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // Set before the thread starts, or the first connections would be closed by OnAccept.
        m_accepting = true;
    }
    m_thread->SetTimeout(kSocketDefaultIdleMs);
    m_thread->SetNotify(this);
    // If this or the opening of a port fails, m_thread stays set and a further StartListening is
    // refused until StopListening has cleared it; SetPort does that first.
    const std::uint32_t started = m_thread->Start();
    if (started != kSocketOk) {
        return started;
    }
    std::uint32_t result = kSocketOpenFailed;
    for (std::uint32_t attempt = 0; attempt < kRpcPortAttempts; ++attempt) {
        std::uint16_t bound = m_port;
        result = m_thread->OpenPort(&bound, m_access.listen_address);
        if (result == kSocketOk) {
            m_port = bound;
            RemoteLog("RPC server: listening on %s port %u",
                      dotted(m_access.listen_address).c_str(), m_port);
            return kSocketOk;
        }
        // Goes from 65535 to 1, as 0 stands for no port. Starting at 65000, the 1000 attempts
        // cover 65000 to 65535 (536 ports) and then 1 to 464.
        m_port = m_port == 65535 ? 1 : static_cast<std::uint16_t>(m_port + 1);
    }
    m_port = 0;
    return result;
}

// May be called again when nothing is listening: the map is empty and there is no thread to stop.
void CTarnServer::StopListening()
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // A connection that the socket thread accepts from now on is closed, not added.
        m_accepting = false;
        std::map<std::uint32_t, std::shared_ptr<CRPCStream>> closing;
        {
            std::lock_guard<std::mutex> map_guard(m_map_lock);
            // Emptying the map first makes later replies and notifications find no connection, and
            // lets the channels be closed without holding the map lock.
            closing.swap(m_connections);
        }
        if (m_thread != nullptr) {
            for (const auto& [handle, stream] : closing) {
                m_thread->CloseChannel(handle);
            }
        }
    }
    // Outside the server lock: stopping waits for the notification in progress, which may be
    // waiting for that lock.
    if (m_thread != nullptr) {
        m_thread->Stop();
        std::unique_lock<std::shared_mutex> replies(m_reply_lock);
        m_thread.reset();
    }
}

// Drops every connection, even when the port is unchanged. The port in use afterwards may be a
// higher one, so read it with GetPort.
std::uint32_t CTarnServer::SetPort(std::uint16_t port)
{
    StopListening();
    m_port = port;
    return StartListening();
}

std::size_t CTarnServer::ConnectionCount()
{
    std::lock_guard<std::mutex> guard(m_map_lock);
    return m_connections.size();
}

std::shared_ptr<CRPCStream> CTarnServer::FindConnection(std::uint32_t handle)
{
    std::lock_guard<std::mutex> guard(m_map_lock);
    const auto found = m_connections.find(handle);
    // Returns shared ownership, so the framing object outlives its removal from the map while a
    // caller works with it.
    return found == m_connections.end() ? nullptr : found->second;
}

bool CTarnServer::Allowed(const sockaddr_in* peer) const
{
    if (m_access.allowed.empty()) {
        return true;
    }
    if (peer == nullptr) {
        return false;
    }
    // The list is in host order and the socket address in network order, hence the conversion
    // before comparing.
    const std::uint32_t address = ntohl(peer->sin_addr.s_addr);
    for (const std::uint32_t allowed : m_access.allowed) {
        if (allowed == address) {
            return true;
        }
    }
    return false;
}

// The framing object is set up completely before it enters the map, where a reply could find it.
// If memory runs out on the way, the channel is closed and not left without a framing object.
void CTarnServer::AddConnection(std::uint32_t handle)
{
    std::shared_ptr<CRPCStream> stream;
    try {
        stream = std::make_shared<CRPCStream>(handle);
        stream->SetSocketThread(m_thread.get());
        stream->SetMaxSendChunk(m_transport_buffer_size);
        std::lock_guard<std::mutex> guard(m_map_lock);
        m_connections[handle] = stream;
    } catch (...) {
        m_thread->CloseChannel(handle);
    }
}

// An unknown handle is ignored, so a close that follows an error, or one arriving after
// StopListening has emptied the map, does nothing. The local pointer lets the framing object be
// destroyed after the map lock is released.
void CTarnServer::RemoveConnection(std::uint32_t handle)
{
    std::shared_ptr<CRPCStream> removed;
    {
        std::lock_guard<std::mutex> guard(m_map_lock);
        const auto found = m_connections.find(handle);
        if (found == m_connections.end()) {
            return;
        }
        removed = std::move(found->second);
        m_connections.erase(found);
    }
    m_thread->CloseChannel(handle);
    // A reply being queued on it holds its own reference; the framing object goes with the last.
}

bool CTarnServer::SendReply(std::uint32_t channel, CRPCCommand* reply)
{
    // Taken before the look-up: otherwise the socket thread could be destroyed between finding the
    // connection and queuing on it. Being shared, it lets replies from several threads proceed
    // together.
    std::shared_lock<std::shared_mutex> replies(m_reply_lock);
    const std::shared_ptr<CRPCStream> stream = FindConnection(channel);
    if (stream == nullptr || reply == nullptr || !reply->Outgoing().Serialize()) {
        return false;
    }
    return stream->QueueMessage(reply->Outgoing().GetBuffer(), reply->GetSequence());
}

void CTarnServer::OnAccept(std::uint16_t, std::uint32_t handle, const sockaddr_in* peer)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Tested under the lock that StopListening holds while it clears the flag and empties the map,
    // so no connection can slip in afterwards.
    if (!m_accepting) {
        m_thread->CloseChannel(handle);
        return;
    }
    if (!Allowed(peer)) {
        RemoteLog("RPC server: the connection of %s port %u is refused: the address is not "
                  "among %s",
                  peer == nullptr ? "an unknown peer"
                                  : dotted(ntohl(peer->sin_addr.s_addr)).c_str(),
                  peer == nullptr ? 0u : ntohs(peer->sin_port), RPC_ALLOWED_CLIENTS_KEY);
        m_thread->CloseChannel(handle);
        return;
    }
    AddConnection(handle);
}

void CTarnServer::OnReceive(std::uint32_t handle, std::uint32_t held)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const std::shared_ptr<CRPCStream> stream = FindConnection(handle);
    if (stream == nullptr) {
        return;
    }
    // The bytes that arrived may be just part of a message. Comparing the count before and after
    // calls the executor only when a message has been completed.
    const std::size_t before = stream->ReceivedCount();
    stream->ReceiveFrames(held);
    if (m_executor != nullptr && stream->ReceivedCount() != before) {
        m_executor->ExecuteMessage(stream.get());
    }
}

// Carries on with output that could not be sent earlier.
void CTarnServer::OnSendReady(std::uint32_t handle, std::uint32_t)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (const std::shared_ptr<CRPCStream> stream = FindConnection(handle)) {
        stream->SendPending();
    }
}

void CTarnServer::OnClose(std::uint32_t handle, std::uint32_t)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    RemoveConnection(handle);
}

// An error ends the connection just as a close does; whichever comes first removes it.
void CTarnServer::OnError(std::uint32_t handle, std::uint32_t)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    RemoveConnection(handle);
}

void CTarnServer::OnIdle(std::uint32_t)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
}

} // namespace tarn::remote
