// Hostile contents of a slave's send mailbox through the master's reader: whatever a slave puts
// into its send mailbox (lying lengths, types, channels and counters, error replies of any shape)
// is judged as the header read judges it and, when taken, delivered to the exchanges of the
// slave's port, where requests of the master wait with a protocol engine of the tests' own, or to
// the Master endpoint as a packet the slave sent on its own. Between packets the requesters read
// what came. Nothing may read or write outside the buffers, leak a stream or loop.
//
// Input: a byte for the mailbox size, a byte of flags (bits 0-1: requests of the master waiting,
// bit 2: the previous read's frame was lost, bit 3: the engine leaves the first packet it is
// offered alone, as one that is not for its transfer), then packets, each a length byte and that
// many bytes of mailbox contents.
#include "base/mailbox_wire.h"
#include "mailbox/machine/mailbox.h"
#include "mailbox/stream/mailbox_engine_test_support.h"
#include "mailbox/stream/mailbox_stream.h"
#include "runtime/events/eventhandler_services.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint16_t kStation = 1002;

TARN_RESULT ignore_event(TARN_ENV*, void*, TARN_EVENT_CODE, std::uint32_t, std::uint32_t,
                         std::uint32_t)
{
    return TARN_S_OK;
}

struct Slave {
    TARN_SLAVE_MAILBOX* mailbox;
    mailbox_test::Engine* engine;
};

// The mailbox module's check of the slave and the engine's attach.
TARN_RESULT queue_request(TARN_ENV* env, void* context, TARN_MAILBOX_EXCHANGE* exchange,
                          std::uint16_t station, std::uint8_t channel, TARN_MAILBOX_TYPE type,
                          std::uint32_t direction)
{
    auto* slave = static_cast<Slave*>(context);
    const TARN_RESULT supported = mailbox_protocol_error_code(slave->mailbox, type);
    if (TARN_FAILED(supported)) {
        return supported;
    }
    return mailbox_test::engine_attach(env, slave->engine, exchange, station, channel, direction);
}

// The Master endpoint takes every stream a slave opens and reads it when told.
struct MasterSide {
    std::vector<TARN_MAILBOX_STREAM_END*> ends;
};

TARN_RESULT master_takes(TARN_ENV*, void* context, TARN_MAILBOX_STREAM_END* end)
{
    // Kept until the end of the run, as a request would keep it.
    end->notify = nullptr;
    end->room = nullptr;
    end->release = nullptr;
    static_cast<MasterSide*>(context)->ends.push_back(end);
    return TARN_S_OK;
}

void drain(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end)
{
    std::uint8_t buffer[TARN_MAILBOX_RING_CAPACITY];
    std::uint32_t read = 0;
    (void)mailbox_stream_read_any(env, end, buffer, sizeof(buffer), &read);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    TARN_ENV* env = nullptr;
    if (TARN_FAILED(env_create(nullptr, &env))) {
        return 0;
    }
    env_implement(env, SVC_EVENTHANDLER_RAISE, ignore_event, nullptr);
    mailbox_test::Engine engine;
    TARN_MAILBOX_MODULE module{};
    TARN_SLAVE_MAILBOX slave{};
    MasterSide master_side;
    Slave fuzzed = {&slave, &engine};
    env_implement(env, SVC_MAILBOX_QUEUE_REQUEST, queue_request, &fuzzed);

    const TARN_MAILBOX_ROUTER_DESC desc = {8, {100, 100, 100, 100, 100, 100, 100}};
    mailbox_router_create(env, &desc, &module.router);
    const TARN_MAILBOX_ENDPOINT_DESC master = {TARN_MAILBOX_ENDPOINT_KIND, 0,
                                               TARN_MAILBOX_MASTER_CHANNELS,
                                               TARN_MAILBOX_ENDPOINT_SINGLE_QUEUE};
    mailbox_endpoint_create(env, module.router, &master, &module.master_endpoint);
    mailbox_endpoint_open(module.master_endpoint, master_takes, &master_side);

    // The slave: CoE and EoE, a mailbox of 16 to 1486 bytes, active.
    const std::uint32_t length = 16 + data[0] * (1486 - 16) / 255;
    slave.module = &module;
    slave.station_address = kStation;
    slave.protocols[TARN_MAILBOX_PROTOCOL_COE] = 1;
    slave.protocols[TARN_MAILBOX_PROTOCOL_EOE] = 1;
    slave.standard = {0x1000, length, 0x1800, length, 10};
    slave.bootstrap = slave.standard;
    slave.active = &slave.standard;
    slave.current_state = 2;
    slave.receive_capacity = length;
    std::vector<std::uint8_t> receive(length + 1);
    slave.receive_buffer = receive.data();
    mailbox_port_create(env, module.router, kStation, 1, &slave.port);
    mailbox_port_open(slave.port);

    // Requests of the master, each sent and waiting for its answer.
    std::vector<TARN_MAILBOX_STREAM_END*> requests;
    const std::uint8_t flags = data[1];
    for (std::uint32_t i = 0; i < (flags & 3u); ++i) {
        TARN_MAILBOX_STREAM_END* end = nullptr;
        if (TARN_FAILED(
                mailbox_transfer_create(env, module.router, 0, 0, nullptr, nullptr, &end))) {
            break;
        }
        std::uint8_t packet[8] = {};
        tarn::base::mailbox_set_length(packet, 2);
        tarn::base::mailbox_set_address(packet, kStation);
        tarn::base::mailbox_set_type(packet, i == 1 ? tarn::base::MAILBOX_TYPE_EOE
                                                    : tarn::base::MAILBOX_TYPE_COE);
        std::uint32_t written = 0;
        mailbox_stream_write(env, end, packet, sizeof(packet), &written);
        requests.push_back(end);
    }
    for (TARN_MAILBOX_EXCHANGE* exchange = slave.port->head; exchange != nullptr;
         exchange = exchange->next) {
        std::uint8_t out[1486];
        std::uint32_t out_length = 0;
        if (exchange->fill != nullptr) {
            (void)exchange->fill(env, exchange, out, sizeof(out), &out_length);
        }
    }

    if ((flags & 8u) != 0) {
        engine.receive_results.push_back(TARN_S_NO_MORE_ITEMS);
    }
    std::size_t at = 2;
    while (at < size) {
        const std::size_t count = std::min<std::size_t>(data[at], size - at - 1);
        ++at;
        std::memset(receive.data(), 0, receive.size());
        std::memcpy(receive.data(), data + at, std::min<std::size_t>(count, length));
        at += count;
        slave.previous_read_result = (flags & 4u) != 0 ? TARN_E_FRAME_WAIT_TIMEOUT : TARN_S_OK;
        if (mailbox_judge_header(env, &slave) == TARN_MAILBOX_HEADER_TAKE) {
            mailbox_take_packet(env, &slave);
        }
        for (TARN_MAILBOX_STREAM_END* end : requests) {
            drain(env, end);
        }
        for (TARN_MAILBOX_STREAM_END* end : master_side.ends) {
            drain(env, end);
        }
        mailbox_port_release_done(env, slave.port);
    }

    for (TARN_MAILBOX_STREAM_END* end : requests) {
        mailbox_stream_release(env, end);
    }
    mailbox_port_destroy(env, slave.port);
    for (TARN_MAILBOX_STREAM_END* end : master_side.ends) {
        mailbox_stream_detach(env, end);
    }
    mailbox_router_destroy(env, module.router);
    env_destroy(env);
    return 0;
}
