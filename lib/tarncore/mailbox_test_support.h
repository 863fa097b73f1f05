// What the tests and the benchmark of the mailbox transport share: a started master of the whole
// library on a simulated segment of the test's description, with every frame the driver is
// handed recorded and every frame that comes back offered to the test first (to lose or change
// it), the slaves brought to a state with bare datagrams as the state machine will, the mailbox
// told so through the transition module's events, a protocol engine of the test's own on the
// attach slots, and requests of the master sent through mailbox streams on the WORK executor.
#pragma once

#include "base/ethercat_wire.h"
#include "base/mailbox_wire.h"
#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "lib/tarncore/test_master_ini.h"
#include "mailbox/machine/mailbox_services.h"
#include "mailbox/request/mailbox_request_services.h"
#include "mailbox/stream/mailbox_engine_test_support.h"
#include "mailbox/stream/mailbox_stream.h"
#include "pktdrv/pktdrv.h"
#include "resmgr/server.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "tarn/tarn.h"
#include "topology/transition/transition_services.h"
#include "transport/commands/commands_services.h"
#include "transport/netdrv/netdrv_services.h"
#include "transport/router/router_services.h"
#include "transport/router/rt_master_test_support.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mailbox_test {

using Bytes = std::vector<std::uint8_t>;

// Code of the test on the WORK executor, and the events of the master seen there.
inline constexpr TaskService<0x7C0011> kRunOnWork{};

struct WorkCall {
    std::function<void(TARN_ENV*)> body;
    std::promise<void> done;
};

inline TARN_RESULT run_on_work(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* call = reinterpret_cast<WorkCall*>(argument);
    call->body(env);
    call->done.set_value();
    return TARN_S_OK;
}

struct Event {
    std::uint32_t code, p1, p2, p3;
};

// One datagram of a frame as the wire carries it.
struct Datagram {
    std::uint8_t command;
    std::uint16_t adp;
    std::uint16_t ado;
    Bytes data;
    std::uint16_t wkc;
};

inline std::vector<Datagram> datagrams_of(const Bytes& frame)
{
    namespace wire = tarn::base;
    std::vector<Datagram> out;
    std::size_t at = wire::FRAME_HEADER_SIZE;
    while (at + wire::DATAGRAM_OVERHEAD <= frame.size()) {
        const std::uint16_t word = wire::load_u16(&frame[at + wire::DATAGRAM_LENGTH_OFFSET]);
        const std::size_t length = word & wire::DATAGRAM_LENGTH_MASK;
        if (at + wire::DATAGRAM_OVERHEAD + length > frame.size()) {
            break;
        }
        Datagram d;
        d.command = frame[at];
        d.adp = wire::load_u16(&frame[at + 2]);
        d.ado = wire::load_u16(&frame[at + 4]);
        d.data.assign(frame.begin() + static_cast<std::ptrdiff_t>(at + wire::DATAGRAM_HEADER_SIZE),
                      frame.begin() +
                          static_cast<std::ptrdiff_t>(at + wire::DATAGRAM_HEADER_SIZE + length));
        d.wkc = wire::load_u16(&frame[at + wire::DATAGRAM_HEADER_SIZE + length]);
        out.push_back(std::move(d));
        if ((word & 0x8000u) == 0) {
            break;
        }
        at += wire::DATAGRAM_OVERHEAD + length;
    }
    return out;
}

// One datagram of a received frame, in place: its data may be changed.
struct FrameDatagram {
    std::uint8_t command;
    std::uint16_t adp;
    std::uint16_t ado;
    std::uint8_t* data;
    std::size_t length;
    std::uint16_t wkc;
};

// The datagrams of the frame in a received chain's first buffer.
inline std::vector<FrameDatagram> frame_datagrams(TARN_FRAME_BUFFER* chain)
{
    namespace wire = tarn::base;
    std::vector<FrameDatagram> out;
    std::uint8_t* frame = chain->data;
    const std::size_t size = chain->length;
    std::size_t at = wire::FRAME_HEADER_SIZE;
    while (frame != nullptr && at + wire::DATAGRAM_OVERHEAD <= size) {
        const std::uint16_t word = wire::load_u16(&frame[at + wire::DATAGRAM_LENGTH_OFFSET]);
        const std::size_t length = word & wire::DATAGRAM_LENGTH_MASK;
        if (at + wire::DATAGRAM_OVERHEAD + length > size) {
            break;
        }
        out.push_back({frame[at], wire::load_u16(&frame[at + 2]), wire::load_u16(&frame[at + 4]),
                       &frame[at + wire::DATAGRAM_HEADER_SIZE], length,
                       wire::load_u16(&frame[at + wire::DATAGRAM_HEADER_SIZE + length])});
        if ((word & 0x8000u) == 0) {
            break;
        }
        at += wire::DATAGRAM_OVERHEAD + length;
    }
    return out;
}

// The frames the master sends and what the test does with those that come back.
struct Wire {
    std::mutex lock;
    std::vector<Bytes> sent;
    std::vector<Bytes> received;
    // Called on RT with each received frame's first buffer (its bytes may be changed); true
    // loses the frame.
    std::function<bool(TARN_FRAME_BUFFER*)> on_receive;

    std::vector<Datagram> sent_datagrams() { return all_of(sent); }
    // As they came back (after the test's changes), the lost ones left out.
    std::vector<Datagram> received_datagrams() { return all_of(received); }
    void set_on_receive(std::function<bool(TARN_FRAME_BUFFER*)> fn)
    {
        const std::lock_guard<std::mutex> guard(lock);
        on_receive = std::move(fn);
    }
    void clear()
    {
        const std::lock_guard<std::mutex> guard(lock);
        sent.clear();
        received.clear();
    }

private:
    std::vector<Datagram> all_of(const std::vector<Bytes>& frames)
    {
        const std::lock_guard<std::mutex> guard(lock);
        std::vector<Datagram> all;
        for (const Bytes& frame : frames) {
            for (Datagram& d : datagrams_of(frame)) {
                all.push_back(std::move(d));
            }
        }
        return all;
    }
};

inline TARN_RESULT record_sent(TARN_ENV*, void* context, std::uint32_t, TARN_FRAME_BUFFER* chain)
{
    auto* wire = static_cast<Wire*>(context);
    const std::lock_guard<std::mutex> guard(wire->lock);
    Bytes frame;
    for (const TARN_FRAME_BUFFER* buffer = chain; buffer != nullptr; buffer = buffer->next) {
        frame.insert(frame.end(), buffer->data, buffer->data + buffer->length);
        if (buffer->attached != nullptr) {
            frame.insert(frame.end(), buffer->attached->data,
                         buffer->attached->data + buffer->attached->length);
        }
        if ((buffer->flags & TARN_FRAME_FLAG_END_OF_FRAME) != 0) {
            break;
        }
    }
    wire->sent.push_back(std::move(frame));
    return TARN_S_OK;
}

// The router's filter of received frames, which no module serves yet: an error lets the router
// process the frame. A frame to be lost gets an index byte that names no frame of the master, so
// that the router drops it as a late one.
inline TARN_RESULT filter_received(TARN_ENV*, void* context, TARN_FRAME_BUFFER* chain,
                                   std::uint8_t*)
{
    auto* wire = static_cast<Wire*>(context);
    std::function<bool(TARN_FRAME_BUFFER*)> on_receive;
    {
        const std::lock_guard<std::mutex> guard(wire->lock);
        on_receive = wire->on_receive;
    }
    if (chain == nullptr || chain->data == nullptr ||
        chain->length <= tarn::base::FRAME_HEADER_SIZE + tarn::base::DATAGRAM_INDEX_OFFSET) {
        return TARN_E_GENERAL;
    }
    if (on_receive && on_receive(chain)) {
        chain->data[tarn::base::FRAME_HEADER_SIZE + tarn::base::DATAGRAM_INDEX_OFFSET] ^= 0x80;
        return TARN_E_GENERAL;
    }
    const std::lock_guard<std::mutex> guard(wire->lock);
    wire->received.emplace_back(chain->data, chain->data + chain->length);
    return TARN_E_GENERAL;
}

inline TARN_RESULT record_event(TARN_ENV*, void* context, TARN_EVENT_CODE code, std::uint32_t p1,
                                std::uint32_t p2, std::uint32_t p3);

struct Events {
    std::mutex lock;
    std::vector<Event> seen;
    std::vector<Event> snapshot()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
    std::vector<Event> of_module(std::uint32_t module)
    {
        std::vector<Event> out;
        for (const Event& e : snapshot()) {
            if (((e.code >> 16) & 0x7FF) == module) {
                out.push_back(e);
            }
        }
        return out;
    }
    void clear()
    {
        const std::lock_guard<std::mutex> guard(lock);
        seen.clear();
    }
};

inline TARN_RESULT record_event(TARN_ENV*, void* context, TARN_EVENT_CODE code, std::uint32_t p1,
                                std::uint32_t p2, std::uint32_t p3)
{
    auto* events = static_cast<Events*>(context);
    const std::lock_guard<std::mutex> guard(events->lock);
    events->seen.push_back({code, p1, p2, p3});
    return TARN_S_OK;
}

// The test's end of one request of the master: a stream from the Master endpoint whose packet the
// test wrote, and what came back.
struct Request {
    TARN_MAILBOX_STREAM_END* end = nullptr;
    Bytes answer;
    TARN_RESULT result = TARN_S_PENDING; // 7 while the answer is incomplete
    std::promise<void> done;
    bool finished = false;
};

inline void request_take(TARN_ENV* env, Request* request)
{
    if (request->finished || request->end == nullptr) {
        return;
    }
    std::uint8_t buffer[TARN_MAILBOX_RING_CAPACITY];
    std::uint32_t read = 0;
    const TARN_RESULT result =
        mailbox_stream_read(env, request->end, buffer, sizeof(buffer), &read);
    request->answer.insert(request->answer.end(), buffer, buffer + read);
    if (result == TARN_S_TRY_AGAIN) {
        return;
    }
    request->result = result;
    request->finished = true;
    request->done.set_value();
}

inline void request_notified(TARN_ENV* env, void* context, TARN_MAILBOX_STREAM_END*)
{
    request_take(env, static_cast<Request*>(context));
}

inline constexpr TARN_MAILBOX_NOTIFY_SET kRequestActions = {request_notified, nullptr, nullptr};

// Stand-ins for the mailbox request module and the CoE module's acceptance of a packet that a
// slave sent on its own: a request record per packet, bound to the stream's Master end, whose
// data are collected.
struct UnsolicitedSink {
    struct Packet {
        std::uint16_t station;
        std::uint32_t type;
        std::uint32_t channel;
        Bytes data;
    };
    struct Record {
        UnsolicitedSink* sink;
        Packet packet;
        TARN_MAILBOX_STREAM_END* end = nullptr;
        bool done = false;
    };
    std::mutex lock;
    std::vector<std::unique_ptr<Record>> records;

    std::size_t count()
    {
        const std::lock_guard<std::mutex> guard(lock);
        std::size_t n = 0;
        for (const auto& record : records) {
            n += record->done ? 1 : 0;
        }
        return n;
    }
    std::vector<Packet> snapshot()
    {
        const std::lock_guard<std::mutex> guard(lock);
        std::vector<Packet> out;
        for (const auto& record : records) {
            if (record->done) {
                out.push_back(record->packet);
            }
        }
        return out;
    }
};

inline void sink_read(TARN_ENV* env, void* context, TARN_MAILBOX_STREAM_END* end)
{
    auto* record = static_cast<UnsolicitedSink::Record*>(context);
    std::uint8_t buffer[TARN_MAILBOX_RING_CAPACITY];
    std::uint32_t read = 0;
    const TARN_RESULT result = mailbox_stream_read(env, end, buffer, sizeof(buffer), &read);
    const std::lock_guard<std::mutex> guard(record->sink->lock);
    record->packet.data.insert(record->packet.data.end(), buffer, buffer + read);
    if (result != TARN_S_TRY_AGAIN && !record->done) {
        record->done = true;
    }
}

inline TARN_RESULT sink_create(TARN_ENV*, void* context, std::uint16_t station, std::uint32_t type,
                               TARN_SYNC_QUEUE*, TARN_MAILBOX_REQUEST** request)
{
    auto* sink = static_cast<UnsolicitedSink*>(context);
    const std::lock_guard<std::mutex> guard(sink->lock);
    sink->records.push_back(std::make_unique<UnsolicitedSink::Record>());
    UnsolicitedSink::Record* record = sink->records.back().get();
    record->sink = sink;
    record->packet.station = station;
    record->packet.type = type;
    *request = reinterpret_cast<TARN_MAILBOX_REQUEST*>(record);
    return TARN_S_OK;
}

inline TARN_RESULT sink_set_channel(TARN_ENV*, void*, TARN_MAILBOX_REQUEST* request,
                                    std::uint32_t channel)
{
    reinterpret_cast<UnsolicitedSink::Record*>(request)->packet.channel = channel;
    return TARN_S_OK;
}

inline TARN_RESULT sink_set_priority(TARN_ENV*, void*, TARN_MAILBOX_REQUEST*, std::uint32_t)
{
    return TARN_S_OK;
}

inline TARN_RESULT sink_accept(TARN_ENV*, void*, std::uint16_t, TARN_MAILBOX_REQUEST*)
{
    return TARN_S_OK;
}

inline TARN_RESULT sink_start(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request,
                              TARN_MAILBOX_STREAM_END* end)
{
    auto* record = reinterpret_cast<UnsolicitedSink::Record*>(request);
    record->end = end;
    end->notify = sink_read;
    end->room = nullptr;
    end->release = nullptr;
    end->context = record;
    sink_read(env, record, end);
    return TARN_S_OK;
}

inline TARN_RESULT sink_destroy(TARN_ENV*, void*, TARN_MAILBOX_REQUEST*)
{
    return TARN_S_OK;
}

// A slave of the segment and its mailbox as the test sets it up.
struct SlaveMailbox {
    std::uint16_t position;
    std::uint16_t station;
    std::uint16_t out_start, out_size; // SM0, written by the master
    std::uint16_t in_start, in_size;   // SM1, read by the master
};

// A CoE SDO upload request of subindex 0 of an object (CoE header: number 0, service 2, SDO
// request; initiate upload).
inline Bytes sdo_upload(std::uint16_t index)
{
    return {0x00,
            0x20,
            0x40,
            static_cast<std::uint8_t>(index),
            static_cast<std::uint8_t>(index >> 8),
            0x00,
            0,
            0,
            0,
            0};
}

// An ENI of two slaves: the coupler at 1001 without a mailbox and the drive with the mailbox
// given, whose Recv element ends with recv_tail (its PollTime) and whose Mailbox element with
// mailbox_tail (the protocols, their init commands, a Bootstrap mailbox).
inline std::string coupler_and_drive_eni(const std::string& master, const SlaveMailbox& drive,
                                         const std::string& recv_tail,
                                         const std::string& mailbox_tail)
{
    const auto number = [](std::uint32_t value) { return std::to_string(value); };
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<EtherCATConfig Version="1.3">
  <Config>
    <Master><Info><Name>)" +
           master + R"(</Name></Info></Master>
    <Slave>
      <Info><Name>coupler</Name><PhysAddr>1001</PhysAddr><VendorId>1</VendorId><ProductCode>2</ProductCode><RevisionNo>3</RevisionNo><SerialNo>4</SerialNo></Info>
    </Slave>
    <Slave>
      <Info><Name>drive</Name><PhysAddr>)" +
           number(drive.station) +
           R"(</PhysAddr><VendorId>1</VendorId><ProductCode>2</ProductCode><RevisionNo>3</RevisionNo><SerialNo>4</SerialNo></Info>
      <Mailbox>
        <Send><Start>)" +
           number(drive.out_start) + "</Start><Length>" + number(drive.out_size) +
           "</Length></Send>\n        <Recv><Start>" + number(drive.in_start) + "</Start><Length>" +
           number(drive.in_size) + "</Length>" + recv_tail + "</Recv>\n        " + mailbox_tail +
           R"(
      </Mailbox>
    </Slave>
  </Config>
</EtherCATConfig>
)";
}

// A master of the whole library on a simulated segment of the caller's description (and the
// library's ESI examples), with the recorders, the filter and the test's engine installed.
class MailboxRig {
public:
    MailboxRig() = default;
    MailboxRig(const MailboxRig&) = delete;
    MailboxRig& operator=(const MailboxRig&) = delete;
    ~MailboxRig() { close(); }

    // The segment's description in the rig's folder, with the library's ESI examples beside it;
    // its path.
    std::string prepare(const std::string& description)
    {
        namespace fs = std::filesystem;
        fs::create_directories(folder_);
        const fs::path examples(TARN_EXAMPLES_DIR);
        for (const fs::directory_entry& esi : fs::directory_iterator(examples / "esi")) {
            fs::copy_file(esi.path(), folder_ / esi.path().filename(),
                          fs::copy_options::skip_existing);
        }
        std::ofstream(folder_ / "segment.xml") << description;
        return (folder_ / "segment.xml").string();
    }

    // Starts the library and the master and attaches the segment (the simulated one of the
    // description, or the adapter given); 0 or the first failure.
    TARN_RESULT open(const std::string& description, const std::string& section,
                     const std::string& adapter = "")
    {
        const std::string segment = prepare(description);
        resource_manager_ = std::make_unique<tarn::resmgr::Server>();
        std::ofstream(ini_) << test_master_ini_head(resource_manager_->endpoint())
                            << "[Mailbox]\nscheduler.oncepercycle=0\n"
                            << section;
        TARN_RESULT result = TarnVoveInit(ini_.c_str());
        if (TARN_SUCCEEDED(result)) {
            started_ = true;
            result = master_.create("Mailbox");
        }
        if (TARN_FAILED(result)) {
            return result;
        }
        for (const transport_test::ExecutorEnv& executor : master_.executor_envs()) {
            if ((executor.classes & TARN_EXECUTOR_WORK) != 0) {
                work_ = executor.env;
            }
        }
        if (work_ == nullptr) {
            return TARN_E_GENERAL;
        }
        result = master_.rt([this](TARN_ENV* rt) {
            env_register_handler(rt, SVC_NETDRV_SEND, record_sent, &wire_, 250);
            env_implement(rt, SVC_ROUTER_FILTER_INCOMING, filter_received, &wire_);
        });
        if (TARN_SUCCEEDED(result)) {
            result = env_implement(work_, kRunOnWork, run_on_work, nullptr);
        }
        if (TARN_FAILED(result)) {
            return result;
        }
        // The test's engine serves every protocol's attach slot; the events of the WORK and the
        // master environment are seen on the way.
        result = on_work([this](TARN_ENV* env) {
            for (TARN_SERVICE_ID id : {SVC_AOE_TRANSFER_ATTACH.id, SVC_EOE_TRANSFER_ATTACH.id,
                                       SVC_COE_TRANSFER_ATTACH.id, SVC_FOE_TRANSFER_ATTACH.id,
                                       SVC_SOE_TRANSFER_ATTACH.id, SVC_VOE_TRANSFER_ATTACH.id}) {
                env_declare_service(env, id);
                env_register_handler(env, id,
                                     env_generic_handler(SVC_COE_TRANSFER_ATTACH, engine_attach),
                                     &engine_, 200);
            }
            env_register_handler(env, SVC_EVENTHANDLER_RAISE, record_then_raise, this, 250);
        });
        if (TARN_SUCCEEDED(result)) {
            result = env_register_handler(master_.master_env(), SVC_EVENTHANDLER_RAISE,
                                          record_then_raise, this, 250);
        }
        return TARN_SUCCEEDED(result) ? attach(adapter.empty() ? "sim:" + segment : adapter)
                                      : result;
    }

    void close()
    {
        // The test's hook on received frames may hold its locals: it goes before the master.
        wire_.set_on_receive(nullptr);
        if (master_.handle() != 0) {
            // The slaves' mailboxes stop first, as a cyclic stop stops them: no mailbox command
            // is under way when the master goes.
            (void)master_.run_step_chain(SVC_MASTER_EVT_CYCLIC_STOP);
            master_.rt([this](TARN_ENV* rt) {
                env_unregister_handler(rt, SVC_NETDRV_SEND, record_sent, &wire_);
            });
            on_work([this](TARN_ENV* env) {
                env_unregister_handler(env, SVC_EVENTHANDLER_RAISE, record_then_raise, this);
                // The stand-in requests give their ends back, as the request module's do.
                std::vector<TARN_MAILBOX_STREAM_END*> ends;
                {
                    const std::lock_guard<std::mutex> guard(sink_.lock);
                    for (const auto& record : sink_.records) {
                        ends.push_back(record->end);
                        record->end = nullptr;
                    }
                }
                for (TARN_MAILBOX_STREAM_END* end : ends) {
                    mailbox_stream_release(env, end);
                }
            });
            env_unregister_handler(master_.master_env(), SVC_EVENTHANDLER_RAISE, record_then_raise,
                                   this);
        }
        master_.free();
        if (started_) {
            TarnVoveDestroy();
            started_ = false;
        }
        resource_manager_.reset();
        work_ = nullptr;
        wire_.clear();
        events_.clear();
        std::filesystem::remove_all(folder_);
    }

    // The raise of an environment, seen first and then passed on to the event handler, whose
    // handler the test's stands in front of.
    static TARN_RESULT record_then_raise(TARN_ENV* env, void* context, TARN_EVENT_CODE code,
                                         std::uint32_t p1, std::uint32_t p2, std::uint32_t p3)
    {
        auto* self = static_cast<MailboxRig*>(context);
        record_event(nullptr, &self->events_, code, p1, p2, p3);
        const TARN_SERVICE_SLOT& slot = env->slots[env_slot_number(SVC_EVENTHANDLER_RAISE.id)];
        const TARN_SERVICE_SLOT* next = slot.next;
        if (next == nullptr || next->handler == nullptr) {
            return TARN_S_OK;
        }
        using Raise = decltype(SVC_EVENTHANDLER_RAISE)::Handler;
        return reinterpret_cast<Raise>(next->handler)(env, next->context, code, p1, p2, p3);
    }

    // Connects the master to the adapter (which a configuration load asks for).
    TARN_RESULT attach(const std::string& name)
    {
        const std::u16string adapter(name.begin(), name.end());
        return TarnConnectMaster(master_.handle(), 0, adapter.c_str(), nullptr, 0);
    }

    // Runs body(WORK environment) on the WORK executor and returns once it has.
    TARN_RESULT on_work(std::function<void(TARN_ENV*)> body)
    {
        static constexpr TARN_TASK_DESC kTask = {TARN_EXECUTOR_WORK, 0x2000, 0, kRunOnWork.id};
        WorkCall call{std::move(body), {}};
        std::future<void> done = call.done.get_future();
        const TARN_RESULT posted =
            service_call(master_.master_env(), SVC_TASK_POST, &kTask,
                         reinterpret_cast<std::uintptr_t>(&call), TARN_EXECUTOR_WORK);
        if (TARN_SUCCEEDED(posted)) {
            transport_test::wait_until_ran(done, "WORK");
        }
        return posted;
    }

    // One datagram from the master environment, waited for: its result; the answer into data.
    TARN_RESULT datagram(std::uint8_t type, std::uint16_t adp, std::uint16_t ado, Bytes& data,
                         std::uint16_t* wkc = nullptr)
    {
        TARN_ENV* master = master_.master_env();
        TARN_COMMAND* command = nullptr;
        const std::uint32_t address = std::uint32_t{ado} << 16 | adp;
        TARN_RESULT result = service_call(master, SVC_SCHEDULER_COMMAND_CREATE, address, type,
                                          static_cast<std::uint32_t>(data.size()), &command);
        if (TARN_FAILED(result)) {
            return result;
        }
        std::uint16_t counter = 0;
        Bytes answer(data.size());
        service_call(master, SVC_SCHEDULER_COMMAND_SET_WRITE_BUFFER, command,
                     static_cast<const std::uint8_t*>(data.data()));
        service_call(master, SVC_SCHEDULER_COMMAND_SET_READ_BUFFER, command, answer.data());
        service_call(master, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, command, &counter);
        TARN_ASYNC_REQUEST* request = nullptr;
        result = service_call(master, SVC_SCHEDULER_QUEUE, static_cast<void*>(command), &request);
        if (TARN_SUCCEEDED(result) && request != nullptr) {
            service_call(master, SVC_MASTER_LOCK);
            result = service_call(master, SVC_ASYNCREQ_WAIT, request, 10000u);
            service_call(master, SVC_ASYNCREQ_FIRE, request);
            service_call(master, SVC_MASTER_UNLOCK);
        }
        service_call(master, SVC_SCHEDULER_COMMAND_FREE, command);
        data = answer;
        if (wkc != nullptr) {
            *wkc = counter;
        }
        return result;
    }

    TARN_RESULT write(std::uint8_t type, std::uint16_t adp, std::uint16_t ado, Bytes data)
    {
        std::uint16_t wkc = 0;
        const TARN_RESULT result = datagram(type, adp, ado, data, &wkc);
        return TARN_FAILED(result) ? result : wkc == 0 ? TARN_E_INVALID_WKC : TARN_S_OK;
    }

    // The slave at the position gets its station address and mailbox SyncManagers and goes to the
    // state (1 INIT, 2 PRE-OP, 3 BOOT), as the state machine will bring it there.
    TARN_RESULT bring_to(const SlaveMailbox& slave, std::uint8_t state)
    {
        constexpr std::uint8_t kApwr = 2;
        constexpr std::uint8_t kFpwr = 5;
        constexpr std::uint8_t kFprd = 4;
        const auto adp = static_cast<std::uint16_t>(0x10000 - slave.position);
        const auto sm = [](std::uint16_t start, std::uint16_t size, std::uint8_t control) {
            return Bytes{static_cast<std::uint8_t>(start),
                         static_cast<std::uint8_t>(start >> 8),
                         static_cast<std::uint8_t>(size),
                         static_cast<std::uint8_t>(size >> 8),
                         control,
                         0,
                         1,
                         0};
        };
        TARN_RESULT result = write(kApwr, adp, 0x0010,
                                   {static_cast<std::uint8_t>(slave.station),
                                    static_cast<std::uint8_t>(slave.station >> 8)});
        if (TARN_SUCCEEDED(result) && state != 1) {
            result = write(kFpwr, slave.station, 0x0800, sm(slave.out_start, slave.out_size, 0x26));
        }
        if (TARN_SUCCEEDED(result) && state != 1) {
            result = write(kFpwr, slave.station, 0x0808, sm(slave.in_start, slave.in_size, 0x22));
        }
        if (TARN_SUCCEEDED(result)) {
            result = write(kFpwr, slave.station, 0x0120, {state, 0});
        }
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (TARN_SUCCEEDED(result)) {
            Bytes status(2);
            result = datagram(kFprd, slave.station, 0x0130, status);
            if (TARN_SUCCEEDED(result) && (status[0] & 0x0F) == state) {
                return TARN_S_OK;
            }
            if (std::chrono::steady_clock::now() > limit) {
                return TARN_E_INVALID_SLAVE_STATE;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return result;
    }

    // The transition module's announcement that the slave's mailbox goes from one state to
    // another.
    void announce(std::uint16_t station, std::uint8_t from, std::uint8_t to)
    {
        on_work([&](TARN_ENV* env) {
            service_broadcast(env, SVC_TRANSITION_MAILBOX_STATE_CHANGE, station,
                              std::uint32_t{from}, std::uint32_t{to});
        });
    }

    TARN_RESULT load_eni(const std::string& eni)
    {
        std::uint32_t identifier = 0;
        return TarnLoadConfigFromString(master_.handle(), eni.data(),
                                        static_cast<std::uint32_t>(eni.size()), 1, &identifier);
    }

    // Opens a request of the master to the slave on the WORK executor and writes its packet (the
    // header with the slave's address, the type and the data); 0 or the error of the write.
    TARN_RESULT send(Request& request, std::uint16_t station, std::uint8_t type, const Bytes& data,
                     std::uint8_t priority = 0)
    {
        TARN_RESULT result = TARN_S_OK;
        on_work([&](TARN_ENV* env) {
            TARN_MAILBOX_ROUTER* router = nullptr;
            result = service_call(env, SVC_MAILBOX_GET_ROUTER, &router);
            if (TARN_SUCCEEDED(result)) {
                result = mailbox_transfer_create(env, router, 0, 0, &kRequestActions, &request,
                                                 &request.end);
            }
            if (TARN_FAILED(result)) {
                return;
            }
            Bytes packet(tarn::base::MAILBOX_HEADER_SIZE);
            tarn::base::mailbox_set_length(packet.data(), static_cast<std::uint16_t>(data.size()));
            tarn::base::mailbox_set_address(packet.data(), station);
            tarn::base::mailbox_set_priority(packet.data(), priority);
            tarn::base::mailbox_set_type(packet.data(), type);
            for (const std::uint8_t byte : data) {
                packet.push_back(byte);
            }
            std::uint32_t written = 0;
            result = mailbox_stream_write(env, request.end, packet.data(),
                                          static_cast<std::uint32_t>(packet.size()), &written);
            if (TARN_SUCCEEDED(result)) {
                result = mailbox_stream_close(env, request.end);
            }
            request_take(env, &request);
        });
        return result;
    }

    // Waits for the request's end (with a generous limit); its result, and its end released.
    TARN_RESULT finish(Request& request)
    {
        std::future<void> done = request.done.get_future();
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            return TARN_E_CALL_TIMEOUT;
        }
        on_work([&](TARN_ENV* env) {
            mailbox_stream_release(env, request.end);
            request.end = nullptr;
        });
        return request.result;
    }

    // The stand-ins of UnsolicitedSink, served in the WORK environment.
    void install_unsolicited_sink(UnsolicitedSink& sink)
    {
        on_work([&](TARN_ENV* env) {
            const auto serve = [env, &sink](auto descriptor, auto handler) {
                env_declare_service(env, decltype(descriptor)::id);
                env_register_handler(env, descriptor, handler, &sink, 200);
            };
            serve(SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS, sink_create);
            serve(SVC_MAILBOX_REQUEST_SET_CHANNEL, sink_set_channel);
            serve(SVC_MAILBOX_REQUEST_SET_PRIORITY, sink_set_priority);
            serve(SVC_MAILBOX_REQUEST_START, sink_start);
            serve(SVC_MAILBOX_REQUEST_DESTROY, sink_destroy);
            serve(SVC_COE_ACCEPT_UNSOLICITED, sink_accept);
        });
    }

    template <typename Done> static bool wait_for(Done done)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    std::unique_ptr<tarn::resmgr::Server> resource_manager_;
    transport_test::RtMaster master_;
    TARN_ENV* work_ = nullptr;
    Wire wire_;
    Events events_;
    Engine engine_;
    // Outlives the master, whose WORK environment may still call it while the master goes.
    UnsolicitedSink sink_;
    bool started_ = false;
    std::filesystem::path folder_ =
        std::filesystem::temp_directory_path() / ("mailbox_" + std::to_string(::getpid()));
    std::string ini_ = (folder_ / "master.ini").string();
};

// The tests' fixture over the rig.
class MailboxSegment : public ::testing::Test, protected MailboxRig {
protected:
    // The segment description and the INI lines of the master's section.
    virtual std::string description() = 0;
    virtual std::string master_section() { return ""; }

    void SetUp() override { ASSERT_EQ(open(description(), master_section()), TARN_S_OK); }
    void TearDown() override { close(); }
};

} // namespace mailbox_test
