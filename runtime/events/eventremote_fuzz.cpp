// Sends each input to the event handler's request handlers through the IO-device server of a
// started master, as a loopback client does: the first byte picks the request, the second the
// object id its first value names (the peer's queue, its event handler, its provider, or a raw
// id), the rest are values, each a length byte (0 to 8) and that many bytes, so that values lie
// about their size as often as not. Every request must be answered with a reply the client can
// read, and the connection must stay up. One library serves every input; it stops before the
// process ends, its cycle thread and master first.
#include "core/stream/stream.h"
#include "runtime/events/eventremote_test_support.h"
#include "runtime/syncqueue/syncqueue_services.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace remote_events;

void put(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    wire::put_u32(out, value);
}

// A request of byte values.
std::vector<std::uint8_t> message(std::uint32_t service,
                                  const std::vector<std::vector<std::uint8_t>>& values)
{
    std::vector<std::uint8_t> out;
    put(out, service);
    const auto n = static_cast<std::uint32_t>(values.size());
    put(out, n);
    std::uint32_t offset = 8 + 4 * (n + 1);
    put(out, offset);
    for (const auto& value : values) {
        offset += static_cast<std::uint32_t>(value.size());
        put(out, offset);
    }
    for (const auto& value : values) {
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

std::vector<std::uint8_t> u32(std::uint32_t value)
{
    std::vector<std::uint8_t> out;
    put(out, value);
    return out;
}

struct Peer {
    RemoteMaster remote{"/tmp/tarn_remote_events_fuzz_" + std::to_string(::getpid()) + ".ini"};
    std::uint32_t queue = 0;
    std::uint32_t handler = 0;
    std::uint32_t provider = 0;

    // The first value of a reply that must succeed.
    std::uint32_t made(std::uint32_t service, const std::vector<std::vector<std::uint8_t>>& values)
    {
        const auto reply = remote.send(message(service, values));
        if (!reply.has_value() || reply->result != TARN_S_OK || reply->values.empty()) {
            std::abort();
        }
        return reply->values[0];
    }
};

Peer* g_peer = nullptr;

// The peer's master and the library stop ahead of the library's own exit handler, which was
// registered before this one: a thread of the peer's that still ran at exit would otherwise
// meet the library's memory after its release.
void stop_at_exit()
{
    if (g_peer != nullptr) {
        g_peer->remote.stop();
    }
}

Peer& peer()
{
    static Peer* made = [] {
        auto* p = new Peer();
        if (!p->remote.start()) {
            std::abort();
        }
        g_peer = p;
        std::atexit(stop_at_exit);
        p->queue = p->made(kCreateQueue, {u32(TARN_SYNCQUEUE_REMOTE_MAX_CAPACITY)});
        p->handler = p->made(kCreate, {u32(p->queue)});
        p->provider = p->made(kProviderCreate, {});
        return p;
    }();
    return *made;
}

constexpr std::uint32_t kServices[] = {
    kCreate,           kSetCapacity,  kAddFilter, kAttach,         kGetStatus,
    kDetach,           kDetachWait,   kDestroy,   kProviderCreate, kProviderDestroy,
    kProviderGenerate, kGetLastEvent, kGenerate,  kWaitQueue,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    if (length < 2) {
        return 0;
    }
    Peer& p = peer();
    const std::uint32_t service = kServices[bytes[0] % std::size(kServices)];
    const std::uint32_t ids[] = {p.queue, p.handler, p.provider, bytes[1]};
    const std::uint32_t id = ids[(bytes[1] >> 6) % 4];
    std::vector<std::vector<std::uint8_t>> values;
    if ((bytes[0] & 0x80) == 0) {
        values.push_back(u32(id));
    }
    for (std::size_t at = 2; at < length;) {
        const std::size_t size = bytes[at++] % 9;
        const std::size_t take = size < length - at ? size : length - at;
        values.emplace_back(bytes + at, bytes + at + take);
        at += take;
    }
    // A wait runs the queue once and is answered by the same poll.
    if (service == kWaitQueue) {
        values = {u32(p.queue), u32(0)};
    }
    const std::vector<std::uint8_t> request = message(service, values);
    if (request.size() > TARN_STREAM_SEND_PAYLOAD_SIZE) {
        return 0; // more than one record carries
    }
    const auto reply = p.remote.send(request);
    if (!reply.has_value()) {
        std::abort();
    }
    // What the input destroyed is made again, so that the next inputs find it.
    if (reply->result == TARN_S_OK && service == kDestroy && id == p.handler &&
        values.size() == 1) {
        p.handler = p.made(kCreate, {u32(p.queue)});
    }
    if (reply->result == TARN_S_OK && service == kProviderDestroy && id == p.provider &&
        values.size() == 1) {
        p.provider = p.made(kProviderCreate, {});
    }
    return 0;
}
