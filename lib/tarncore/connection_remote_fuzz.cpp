// Sends each input to the connection's remote request handlers through the IO-device server of a
// master of the whole library, as a loopback client does: the first byte picks the request and
// whether a second value follows, the second the object id it names (the client's queue, the
// master or a raw id), the rest is the first value. Names of adapters stay under a folder that
// does not exist, so that no input opens a real interface. Every request must be answered with a
// reply that reads as a message, and the connection must stay up. One library serves every input.
#include "core/stream/stream.h"
#include "lib/tarncore/configurator_remote_test_support.h"
#include "master/connection/connection_services.h"
#include "runtime/iodev/iodev_message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace remote_testing;

constexpr std::uint32_t kServices[] = {
    SVC_MASTER_IODEV_GET_ADAPTERS.id,
    SVC_MASTER_IODEV_GET_ADAPTERS_W.id,
    SVC_MASTER_IODEV_GET_CRC.id,
    SVC_MASTER_IODEV_ABOUT.id,
    SVC_MASTER_IODEV_ATTACH.id,
    SVC_MASTER_IODEV_ATTACH_W.id,
    SVC_MASTER_IODEV_DETACH.id,
    SVC_MASTER_IODEV_DETACH_W.id,
    SVC_MASTER_IODEV_SET_EXTERNAL_CYCLE_TIME.id,
    SVC_MASTER_IODEV_PROCESS_INCOMING.id,
    SVC_MASTER_IODEV_GET_VERSION.id,
    SVC_MASTER_IODEV_GET_OBJECT_ID.id,
    SVC_MASTER_IODEV_GET_FOLDER_NAME.id,
    SVC_MASTER_IODEV_GET_FOLDER_SHARE_NAME.id,
    SVC_SYNCQUEUE_REMOTE_WAIT.id,
};

bool names_an_adapter(std::uint32_t service)
{
    return service == SVC_MASTER_IODEV_ATTACH.id || service == SVC_MASTER_IODEV_ATTACH_W.id ||
           service == SVC_MASTER_IODEV_DETACH.id || service == SVC_MASTER_IODEV_DETACH_W.id;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    if (length < 2) {
        return 0;
    }
    FuzzMasterPeer& p = fuzz_master_peer("/tmp/tarn_connremote_fuzz_");
    const std::uint32_t service = kServices[bytes[0] % std::size(kServices)];
    const std::uint32_t ids[] = {p.queue, p.master, bytes[1]};
    const std::uint32_t id = ids[(bytes[1] >> 6) % 3];
    std::vector<std::vector<std::uint8_t>> values;
    if (service == SVC_SYNCQUEUE_REMOTE_WAIT.id) {
        // A wait always gets time-out 0, so that the next poll answers it.
        values = {u32(id), u32(0)};
    } else if (names_an_adapter(service)) {
        const bool wide =
            service == SVC_MASTER_IODEV_ATTACH_W.id || service == SVC_MASTER_IODEV_DETACH_W.id;
        values = {harmless_adapter_name(bytes + 2, length - 2, wide)};
        if ((bytes[0] & 0x20) == 0) {
            values.push_back(u32(id));
        }
    } else {
        values.emplace_back(bytes + 2, bytes + length);
        if ((bytes[0] & 0x20) == 0) {
            values.push_back(u32(id));
        }
    }
    const std::vector<std::uint8_t> request = message(service, values);
    if (request.size() > TARN_STREAM_SEND_PAYLOAD_SIZE) {
        return 0; // more than one record carries
    }
    const auto reply = p.remote.call_raw(request);
    TARN_IODEV_MESSAGE_VIEW view{};
    if (!reply.has_value() ||
        iodev_message_parse(reply->data(), reply->size(), &view) != TARN_S_OK) {
        std::abort();
    }
    return 0;
}
