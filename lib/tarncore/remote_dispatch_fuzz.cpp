// Sends requests of every id, declared or not, to the IO-device server of a master of the whole
// library, as a loopback client does: the server's real dispatch with every module's remote
// requests. Before the first input every id of every module's range (module and index 0 to
// 127, and some beyond) goes out once without values and once with a zero; then each input names
// an id in its first two bytes and carries values of any length, each a length byte and that
// many bytes (0xFF: the rest of the input). Every request must be answered with a reply that reads
// as a message, and after each the server must still answer a plain request. Adapter names stay
// under a folder that does not exist, so that no input opens a real interface, and a wait gets
// time-out 0. One library serves every input, and it is stopped before the process ends.
#include "core/stream/stream.h"
#include "lib/tarncore/configurator_remote_test_support.h"
#include "master/connection/connection_services.h"
#include "runtime/iodev/iodev_message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace remote_testing;

bool names_an_adapter(std::uint32_t service)
{
    return service == SVC_MASTER_IODEV_ATTACH.id || service == SVC_MASTER_IODEV_ATTACH_W.id ||
           service == SVC_MASTER_IODEV_DETACH.id || service == SVC_MASTER_IODEV_DETACH_W.id;
}

// The values as the request will carry them: names of adapters made harmless, waits bounded.
std::vector<std::vector<std::uint8_t>> tamed(std::uint32_t service,
                                             std::vector<std::vector<std::uint8_t>> values)
{
    if (service == SVC_SYNCQUEUE_REMOTE_WAIT.id) {
        std::vector<std::uint8_t> id = values.empty() ? u32(0) : values[0];
        return {id, u32(0)};
    }
    if (names_an_adapter(service)) {
        const bool wide =
            service == SVC_MASTER_IODEV_ATTACH_W.id || service == SVC_MASTER_IODEV_DETACH_W.id;
        const std::vector<std::uint8_t> given =
            values.empty() ? std::vector<std::uint8_t>{} : values[0];
        const std::vector<std::uint8_t> name =
            harmless_adapter_name(given.data(), given.size(), wide);
        if (values.empty()) {
            values.push_back(name);
        } else {
            values[0] = name;
        }
    }
    return values;
}

// Sends one request; aborts unless it is answered with a message.
void must_answer(RemoteMaster& remote, std::uint32_t service,
                 const std::vector<std::vector<std::uint8_t>>& values)
{
    const std::vector<std::uint8_t> request = message(service, tamed(service, values));
    if (request.size() > TARN_STREAM_SEND_PAYLOAD_SIZE) {
        return; // more than one record carries
    }
    const auto reply = remote.call_raw(request);
    TARN_IODEV_MESSAGE_VIEW view{};
    if (!reply.has_value() ||
        iodev_message_parse(reply->data(), reply->size(), &view) != TARN_S_OK) {
        std::abort();
    }
}

// A well-behaved request still gets its proper answer.
void still_served(RemoteMaster& remote)
{
    const auto size = remote.call(SVC_IODEV_TRANSACTION_SIZE_REQUEST.id, {});
    if (!size.has_value() || size->result != TARN_S_OK || size->values.size() != 1) {
        std::abort();
    }
}

RemoteMaster* g_remote = nullptr;

void stop_at_exit()
{
    // Before the library's own exit handler, which was registered before this one.
    if (g_remote != nullptr) {
        g_remote->stop();
    }
}

RemoteMaster& remote()
{
    if (g_remote == nullptr) {
        g_remote = new RemoteMaster("/tmp/tarn_dispatch_fuzz_" + std::to_string(::getpid()));
        if (!g_remote->start()) {
            std::abort();
        }
        std::atexit(stop_at_exit);
        for (std::uint32_t module = 0; module < 130; ++module) {
            for (std::uint32_t index = 0; index < 130; ++index) {
                const std::uint32_t id = module << 16 | index;
                must_answer(*g_remote, id, {});
                must_answer(*g_remote, id, {u32(0)});
            }
        }
        still_served(*g_remote);
    }
    return *g_remote;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    if (length < 2) {
        return 0;
    }
    RemoteMaster& r = remote();
    // Module and index with their high bits: ids beyond the 128 x 128 slots come too.
    const std::uint32_t service = std::uint32_t{bytes[0]} << 16 | bytes[1];
    std::vector<std::vector<std::uint8_t>> values;
    for (std::size_t at = 2; at < length;) {
        // A length byte of 0xFF takes the rest as one value (names, texts, data).
        const std::size_t size = bytes[at] == 0xFF ? length : bytes[at] % 9;
        ++at;
        const std::size_t take = size < length - at ? size : length - at;
        values.emplace_back(bytes + at, bytes + at + take);
        at += take;
    }
    must_answer(r, service, values);
    still_served(r);
    return 0;
}
