// What the CoE tests and the benchmark share: the test's end of one SDO transfer through a mailbox
// stream of the master (the request written as the stream makes room, the answer or the error
// data read as they come), the requests as the CoE module builds them, and test data.
#pragma once

#include "base/coe_wire.h"
#include "lib/tarncore/mailbox_test_support.h"
#include "mailbox/stream/mailbox_stream.h"
#include "runtime/pool/pool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>

namespace coe_test {

using mailbox_test::Bytes;

inline std::uint32_t in_use(const TARN_ELEMENT_POOL* pool)
{
    std::uint32_t n = 0;
    for (const TARN_ELEMENT_HEADER* at = pool->in_use.next; at != &pool->in_use; at = at->next) {
        ++n;
    }
    return n;
}

// The test's end of one SDO transfer: a stream from the Master endpoint into which the request
// (mailbox header, CoE request, data) is written as the stream makes room, and the answer or the
// error data read as they come.
struct Transfer {
    TARN_MAILBOX_STREAM_END* end = nullptr;
    Bytes out;
    std::size_t written = 0;
    Bytes answer;
    TARN_RESULT result = TARN_S_PENDING;
    bool error_data = false;
    bool finished = false;
    bool busy = false;
    bool again = false;
    std::promise<void> done;
};

inline void transfer_end(Transfer* t, TARN_RESULT result)
{
    if (!t->finished) {
        t->result = result;
        t->finished = true;
        t->done.set_value();
    }
}

inline void transfer_pump(TARN_ENV* env, Transfer* t)
{
    if (t->busy) {
        t->again = true;
        return;
    }
    t->busy = true;
    do {
        t->again = false;
        while (!t->finished && t->written < t->out.size()) {
            std::uint32_t written = 0;
            const TARN_RESULT result = mailbox_stream_write(
                env, t->end, t->out.data() + t->written,
                static_cast<std::uint32_t>(t->out.size() - t->written), &written);
            if (TARN_FAILED(result)) {
                if (result != TARN_E_MBX_ERROR_DATA) {
                    transfer_end(t, result);
                }
                break;
            }
            t->written += written;
            if (written == 0) {
                break;
            }
        }
        if (!t->finished && t->written == t->out.size() && t->end->closed == 0) {
            (void)mailbox_stream_close(env, t->end);
        }
        while (!t->finished) {
            std::uint8_t buffer[TARN_MAILBOX_RING_CAPACITY];
            std::uint32_t read = 0;
            TARN_RESULT result =
                t->error_data
                    ? mailbox_stream_read_error_data(env, t->end, buffer, sizeof(buffer), &read)
                    : mailbox_stream_read(env, t->end, buffer, sizeof(buffer), &read);
            t->answer.insert(t->answer.end(), buffer, buffer + read);
            if (result == TARN_E_MBX_ERROR_DATA && !t->error_data) {
                t->error_data = true;
                t->answer.clear();
                continue;
            }
            if (result == TARN_S_TRY_AGAIN) {
                if (read == 0) {
                    break;
                }
                continue;
            }
            transfer_end(t, t->error_data && result == TARN_S_OK ? TARN_E_MBX_ERROR_DATA : result);
        }
    } while (t->again);
    t->busy = false;
}

inline void transfer_notified(TARN_ENV* env, void* context, TARN_MAILBOX_STREAM_END*)
{
    transfer_pump(env, static_cast<Transfer*>(context));
}

inline constexpr TARN_MAILBOX_NOTIFY_SET kTransferActions = {transfer_notified, transfer_notified,
                                                             nullptr};

inline Bytes pattern(std::uint32_t size, std::uint8_t seed)
{
    Bytes data(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    }
    return data;
}

// The CoE request of a download (expedited up to 4 bytes, as the CoE module builds it) or an
// upload, with complete access when asked.
inline Bytes sdo_request(bool upload, std::uint16_t index, std::uint8_t subindex, const Bytes& data,
                         bool complete_access)
{
    Bytes b(tarn::base::COE_SDO_FRAME_SIZE, 0);
    tarn::base::coe_set_service(b.data(), tarn::base::COE_SERVICE_SDO_REQUEST);
    tarn::base::store_u16(b.data() + 3, index);
    b[5] = subindex;
    if (upload) {
        b[2] = 0x40;
    } else if (data.size() <= 4) {
        b[2] = static_cast<std::uint8_t>(0x22 | (4 - data.size()) << 2);
        b.resize(6);
    } else {
        b[2] = 0x20;
        tarn::base::store_u32(b.data() + 6, static_cast<std::uint32_t>(data.size()));
    }
    if (complete_access) {
        b[2] |= tarn::base::COE_SDO_COMPLETE_ACCESS;
    }
    if (!upload) {
        b.insert(b.end(), data.begin(), data.end());
    }
    return b;
}

// Runs one transfer on the rig's master to its end: its result, the answer (or the error data)
// into *answer.
inline TARN_RESULT run_transfer(mailbox_test::MailboxRig& rig, std::uint16_t station,
                                const Bytes& coe, Bytes* answer)
{
    Transfer t;
    Bytes packet(tarn::base::MAILBOX_HEADER_SIZE);
    tarn::base::mailbox_set_length(
        packet.data(), static_cast<std::uint16_t>(std::min<std::size_t>(coe.size(), 0xFFFF)));
    tarn::base::mailbox_set_address(packet.data(), station);
    tarn::base::mailbox_set_type(packet.data(), tarn::base::MAILBOX_TYPE_COE);
    packet.insert(packet.end(), coe.begin(), coe.end());
    t.out = std::move(packet);
    TARN_RESULT opened = TARN_S_OK;
    rig.on_work([&](TARN_ENV* env) {
        TARN_MAILBOX_ROUTER* router = nullptr;
        opened = service_call(env, SVC_MAILBOX_GET_ROUTER, &router);
        if (TARN_SUCCEEDED(opened)) {
            opened = mailbox_transfer_create(env, router, 0, 0, &kTransferActions, &t, &t.end);
        }
        if (TARN_SUCCEEDED(opened)) {
            transfer_pump(env, &t);
        }
    });
    if (TARN_FAILED(opened)) {
        return opened;
    }
    std::future<void> done = t.done.get_future();
    const bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    rig.on_work([&](TARN_ENV* env) {
        mailbox_stream_release(env, t.end);
        t.end = nullptr;
        transfer_end(&t, TARN_E_CALL_TIMEOUT);
    });
    if (answer != nullptr) {
        *answer = t.answer;
    }
    return ended ? t.result : TARN_E_CALL_TIMEOUT;
}

// The CoE module serves the rig's CoE exchanges, not the mailbox tests' engine.
inline void serve_coe_by_module(mailbox_test::MailboxRig& rig)
{
    rig.on_work([&rig](TARN_ENV* env) {
        env_unregister_handler(
            env, SVC_COE_TRANSFER_ATTACH.id,
            env_generic_handler(SVC_COE_TRANSFER_ATTACH, mailbox_test::engine_attach),
            &rig.engine_);
    });
}

// Generous bounds for a frame's way on a loaded machine (the sanitizers' builds): lines of the
// master's section.
inline constexpr char kGenerousFrameBounds[] =
    "scheduler.queueing.timeout.cycles=100\nscheduler.transferring.timeout.cycles=100\n";

// The tests' fixture of a segment whose CoE exchanges the CoE module serves.
class CoeSegment : public mailbox_test::MailboxSegment {
protected:
    void SetUp() override
    {
        mailbox_test::MailboxSegment::SetUp();
        serve_coe_by_module(*this);
    }
};

} // namespace coe_test
