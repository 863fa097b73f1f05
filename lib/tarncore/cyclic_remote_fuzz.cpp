// Sends each input to cyclic operation's remote request handlers, and to the auto-recovery
// time-out's, through the IO-device server of a master of the whole library, as a loopback
// client does: the first byte picks the request and whether the id goes in, the second the
// object id it names (the client's queue, the master or a raw id), the rest are the first values.
// The stood-in status says connected, not configured, so no input starts cyclic operation; every
// request must be answered with a reply that reads as a message, and the connection must stay up.
// One library serves every input.
#include "lib/tarncore/configurator_remote_test_support.h"
#include "master/autorecovery/autorecovery_services.h"
#include "master/connection/connection_services.h"
#include "master/cyclic/cyclic_services.h"
#include "runtime/iodev/iodev_message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace {

using namespace remote_testing;

constexpr std::uint32_t kServices[] = {
    SVC_MASTER_IODEV_START_CYCLIC.id,      SVC_MASTER_IODEV_START_CYCLIC_ASYNC.id,
    SVC_MASTER_IODEV_STOP_CYCLIC.id,       SVC_MASTER_IODEV_STOP_CYCLIC_ASYNC.id,
    SVC_MASTER_IODEV_UPDATE_PI.id,         SVC_MASTER_IODEV_UPDATE_PI_INPUTS.id,
    SVC_MASTER_IODEV_UPDATE_PI_OUTPUTS.id, SVC_MASTER_IODEV_UPDATE_PI_CYCLIC.id,
    SVC_AUTORECOVERY_IODEV_SET_TIMEOUT.id,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    if (length < 2) {
        return 0;
    }
    FuzzMasterPeer& p = fuzz_master_peer("/tmp/tarn_cyclicremote_fuzz_");
    const std::uint32_t service = kServices[bytes[0] % std::size(kServices)];
    const std::uint32_t ids[] = {p.queue, p.master, bytes[1]};
    const std::uint32_t id = ids[(bytes[1] >> 6) % 3];
    std::vector<std::vector<std::uint8_t>> values;
    // The rest in pieces of up to four bytes: values of the right size and of the wrong one.
    for (std::size_t at = 2; at < length && values.size() < 3; at += 4) {
        const std::size_t end = at + 4 < length ? at + 4 : length;
        values.emplace_back(bytes + at, bytes + end);
    }
    if ((bytes[0] & 0x20) == 0) {
        values.push_back(u32(id));
    }
    const std::vector<std::uint8_t> request = message(service, values);
    const auto reply = p.remote.call_raw(request);
    TARN_IODEV_MESSAGE_VIEW view{};
    if (!reply.has_value() ||
        iodev_message_parse(reply->data(), reply->size(), &view) != TARN_S_OK) {
        std::abort();
    }
    return 0;
}
