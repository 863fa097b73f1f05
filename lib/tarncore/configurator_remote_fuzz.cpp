// Sends each input to the configurator's remote request handlers through the IO-device server of
// a master of the whole library, as a loopback client does: the first byte picks the request,
// the second the object id it names (the client's queue, its configurator object or a raw id),
// the rest is an optional second value of any length. Every request must be answered with a
// reply the client can read, and the connection must stay up. One library serves every input;
// it stops before the process ends, its master first.
#include "core/stream/stream.h"
#include "lib/tarncore/configurator_remote_test_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace remote_testing;

struct Peer {
    RemoteMaster remote{"/tmp/tarn_cfgremote_fuzz_" + std::to_string(::getpid())};
    std::uint32_t queue = 0;
    std::uint32_t object = 0;
};

std::uint32_t must(std::optional<std::uint32_t> id)
{
    if (!id.has_value()) {
        std::abort();
    }
    return *id;
}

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
        p->queue = must(p->remote.create(SVC_SYNCQUEUE_REMOTE_CREATE.id, 64));
        p->object = must(p->remote.create(SVC_CONFIGURATOR_REMOTE_CREATE.id, p->queue));
        return p;
    }();
    return *made;
}

constexpr std::uint32_t kServices[] = {
    SVC_CONFIGURATOR_REMOTE_CREATE.id,   SVC_CONFIGURATOR_REMOTE_ATTACH.id,
    SVC_CONFIGURATOR_REMOTE_LOAD_ENI.id, SVC_CONFIGURATOR_REMOTE_GET_STATUS.id,
    SVC_CONFIGURATOR_REMOTE_DETACH.id,   SVC_CONFIGURATOR_REMOTE_DESTROY.id,
    SVC_SYNCQUEUE_REMOTE_WAIT.id,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    if (length < 2) {
        return 0;
    }
    Peer& p = peer();
    const std::uint32_t service = kServices[bytes[0] % std::size(kServices)];
    const std::uint32_t ids[] = {p.queue, p.object, bytes[1]};
    const std::uint32_t id = ids[(bytes[1] >> 6) % 3];
    // The id, then the rest as a second value unless bit 5 of the first byte says there is none;
    // a wait always gets time-out 0, so that the next poll answers it.
    std::vector<std::vector<std::uint8_t>> values = {u32(id)};
    if (service == SVC_SYNCQUEUE_REMOTE_WAIT.id) {
        values.push_back(u32(0));
    } else if ((bytes[0] & 0x20) == 0) {
        values.emplace_back(bytes + 2, bytes + length);
    }
    const std::vector<std::uint8_t> request = message(service, values);
    if (request.size() > TARN_STREAM_SEND_PAYLOAD_SIZE) {
        return 0; // more than one record carries
    }
    const auto reply = p.remote.call_message(request);
    if (!reply.has_value()) {
        std::abort();
    }
    // An object destroyed by the input is replaced, so that the next inputs find one.
    if (service == SVC_CONFIGURATOR_REMOTE_DESTROY.id && id == p.object &&
        reply->result == TARN_S_OK) {
        p.object = must(p.remote.create(SVC_CONFIGURATOR_REMOTE_CREATE.id, p.queue));
    }
    return 0;
}
