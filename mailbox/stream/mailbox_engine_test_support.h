// A protocol engine of the tests' own, as a protocol module attaches one to an exchange: for a
// request of the master it sends what the requester wrote after the header as one packet and then
// waits for one answer, which it writes back into the stream and closes; a packet that a slave
// sent on its own is written into the slave's stream alike. Every exchange it attached and every
// packet it saw is recorded, and a test may make it answer with a result of its choice.
#pragma once

#include "mailbox/stream/mailbox_stream.h"
#include "tarn/tarn_result.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace mailbox_test {

struct EngineRecord;

struct Engine {
    struct Attached {
        TARN_MAILBOX_EXCHANGE* exchange;
        std::uint16_t station;
        std::uint8_t channel;
        std::uint32_t direction;
    };
    std::vector<Attached> attached;
    std::vector<std::vector<std::uint8_t>> sent;     // the data of every packet filled
    std::vector<std::vector<std::uint8_t>> received; // the data of every packet received
    std::uint32_t released = 0;
    // What the next receive answers instead of taking the packet (0: take it).
    std::deque<TARN_RESULT> receive_results;
    TARN_RESULT attach_result = TARN_S_OK;
    std::deque<std::unique_ptr<EngineRecord>> records;
};

struct EngineRecord {
    Engine* engine;
    bool answered = false;
};

inline TARN_RESULT engine_receive(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                                  const std::uint8_t* data, std::uint32_t, std::uint32_t length)
{
    auto* record = static_cast<EngineRecord*>(exchange->context);
    Engine* engine = record->engine;
    if (!engine->receive_results.empty()) {
        const TARN_RESULT answer = engine->receive_results.front();
        engine->receive_results.pop_front();
        if (answer != TARN_S_OK) {
            return answer;
        }
    }
    if (mailbox_stream_room(exchange->end) < length) {
        return TARN_S_TRY_AGAIN;
    }
    engine->received.emplace_back(data, data + length);
    std::uint32_t written = 0;
    const TARN_RESULT result = mailbox_stream_write(env, exchange->end, data, length, &written);
    if (TARN_FAILED(result)) {
        return result;
    }
    (void)mailbox_stream_close(env, exchange->end);
    record->answered = true;
    mailbox_exchange_finish(env, exchange, TARN_S_OK);
    return TARN_S_OK;
}

inline TARN_RESULT engine_fill(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange, std::uint8_t* buffer,
                               std::uint32_t capacity, std::uint32_t* length)
{
    auto* record = static_cast<EngineRecord*>(exchange->context);
    std::uint32_t read = 0;
    const TARN_RESULT result = mailbox_stream_read(env, exchange->end, buffer, capacity, &read);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (read == 0) {
        return TARN_S_TRY_AGAIN;
    }
    *length = read;
    record->engine->sent.emplace_back(buffer, buffer + read);
    // One packet each way: the request is out, the answer is what comes next.
    exchange->fill = nullptr;
    exchange->receive = engine_receive;
    return TARN_S_OK;
}

inline void engine_release(TARN_ENV*, TARN_MAILBOX_EXCHANGE* exchange)
{
    auto* record = static_cast<EngineRecord*>(exchange->context);
    ++record->engine->released;
}

// The attach service, registered with the engine as its context.
inline TARN_RESULT engine_attach(TARN_ENV*, void* context, TARN_MAILBOX_EXCHANGE* exchange,
                                 std::uint16_t station, std::uint8_t channel,
                                 std::uint32_t direction)
{
    auto* engine = static_cast<Engine*>(context);
    if (TARN_FAILED(engine->attach_result)) {
        return engine->attach_result;
    }
    engine->records.push_back(std::make_unique<EngineRecord>());
    engine->records.back()->engine = engine;
    engine->attached.push_back({exchange, station, channel, direction});
    exchange->context = engine->records.back().get();
    exchange->release = engine_release;
    if (direction == TARN_MAILBOX_FROM_MASTER) {
        exchange->fill = engine_fill;
    } else {
        exchange->receive = engine_receive;
    }
    return TARN_S_OK;
}

} // namespace mailbox_test
