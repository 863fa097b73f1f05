// CoE SDO transfers on a master of the whole library against the simulated slaves' CoE server:
// uploads and downloads, expedited, normal and segmented, with and without complete access, in
// mailboxes of 16, 128 and 1486 bytes, each checked byte for byte after the round trip; aborts
// at every phase of a transfer; the packets on the wire; emergencies that reach the queues.
//
// The requests are written into mailbox streams on the WORK executor, as the mailbox request
// module will write them; the slaves are brought to PRE-OP with bare datagrams and the
// transition module's events raised by the test (lib/tarncore/mailbox_test_support.h).
#include "base/coe_wire.h"
#include "lib/tarncore/coe_test_support.h"
#include "mailbox/request/mailbox_request_services.h"
#include "protocols/coe/coe_emergency_services.h"
#include "protocols/coe/coe_sdo.h"
#include "protocols/coe/coe_services.h"
#include "runtime/pool/pool.h"
#include "runtime/tasks/taskqueue.h"
#include "tarn/tarn_coe.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

using coe_test::in_use;
using coe_test::pattern;
using coe_test::sdo_request;
using mailbox_test::Bytes;
using mailbox_test::SlaveMailbox;

// Three drives with mailboxes of 16, 128 and 1486 bytes behind a coupler.
constexpr SlaveMailbox kDrives[] = {
    {1, 1002, 0x1000, 16, 0x1200, 16},
    {2, 1003, 0x1000, 128, 0x1200, 128},
    {3, 1004, 0x1800, 1486, 0x1E00, 1486},
};

// The sizes the transfers take for a mailbox: around what one initiate carries and beyond.
std::vector<std::uint32_t> sizes_for(std::uint16_t mailbox)
{
    const std::uint32_t capacity = mailbox - 6u;
    std::vector<std::uint32_t> sizes = {1, 4, 5};
    if (capacity > 10 + 5) {
        sizes.push_back(capacity - 10);
    }
    sizes.push_back(capacity - 9);
    sizes.push_back(2 * capacity);
    // 64 KiB through a 16-byte mailbox are some 9,000 segments, each a round trip: on a loaded
    // machine that outlasts any bound. 4 KiB are still hundreds of segments there.
    sizes.push_back(mailbox <= 16 ? 4096 : 65536);
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    return sizes;
}

// Objects: 0x2000 + k a string of the k-th size, 0x2100 + k an array of one such string (for
// complete access from subindex 1, which moves the string alone); 0x3000.. objects of 4000 bytes
// for the aborts.
constexpr std::uint16_t kAbortObjects = 0x3000;
constexpr std::uint32_t kAbortObjectBytes = 4000;

struct AbortCase {
    const char* name;
    const char* fault; // the SdoAbort's attributes past Slave, Index and Code
    bool upload;
    std::uint32_t code;
};
const AbortCase kAborts[] = {
    {"initiate_download", R"(Direction="Download")", false, 0x06010002},
    {"initiate_upload", R"(Direction="Upload")", true, 0x06010001},
    {"second_download_segment", R"(Segment="2" Direction="Download")", false, 0x06070012},
    {"second_upload_segment", R"(Segment="2" Direction="Upload")", true, 0x08000020},
    {"last_download_segment", R"(Phase="Last" Direction="Download")", false, 0x08000022},
    {"last_upload_segment", R"(Phase="Last" Direction="Upload")", true, 0x05040000},
};

std::string drive(const char* name, const SlaveMailbox& m)
{
    std::string objects;
    const std::vector<std::uint32_t> sizes = sizes_for(m.out_size);
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        const std::string bytes = std::to_string(sizes[k]);
        objects += "<Object Index=\"" + std::to_string(0x2000 + k) +
                   "\" Type=\"OCTET_STRING\" Bytes=\"" + bytes + "\"/>";
        objects += "<Object Index=\"" + std::to_string(0x2100 + k) +
                   "\" Type=\"OCTET_STRING\" Bytes=\"" + bytes + "\" Entries=\"1\"/>";
    }
    for (std::size_t k = 0; k < std::size(kAborts); ++k) {
        objects += "<Object Index=\"" + std::to_string(kAbortObjects + k) +
                   "\" Type=\"OCTET_STRING\" Bytes=\"" + std::to_string(kAbortObjectBytes) + "\"/>";
    }
    return std::string("<Slave Name=\"") + name +
           "\" Esi=\"tarn-servo.xml\" Device=\"TN-SD5001\" Serial=\"5001\">" + "<Mailbox Out=\"" +
           std::to_string(m.out_size) + "\" In=\"" + std::to_string(m.in_size) + "\" OutStart=\"" +
           std::to_string(m.out_start) + "\" InStart=\"" + std::to_string(m.in_start) + "\"/>" +
           objects + "</Slave>";
}

std::string segment(const std::string& extra_faults)
{
    std::string faults;
    for (std::size_t k = 0; k < std::size(kAborts); ++k) {
        for (const char* slave : {"d16", "d128", "d1486"}) {
            faults += std::string("<SdoAbort Slave=\"") + slave + "\" Index=\"" +
                      std::to_string(kAbortObjects + k) + "\" Code=\"" +
                      std::to_string(kAborts[k].code) + "\" " + kAborts[k].fault + "/>";
        }
    }
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<Segment Name="coe">
  <Slave Name="coupler" Esi="tarn-couplers.xml" Device="TN-EC1100" Serial="1001"/>)" +
           drive("d16", kDrives[0]) + drive("d128", kDrives[1]) + drive("d1486", kDrives[2]) +
           "<Faults>" + extra_faults + faults + R"(</Faults>
</Segment>
)";
}

std::string eni_slave(const char* name, const SlaveMailbox& m)
{
    return std::string("<Slave><Info><Name>") + name + "</Name><PhysAddr>" +
           std::to_string(m.station) +
           "</PhysAddr><VendorId>1</VendorId><ProductCode>2</ProductCode><RevisionNo>3</"
           "RevisionNo><SerialNo>4</SerialNo></Info><Mailbox><Send><Start>" +
           std::to_string(m.out_start) + "</Start><Length>" + std::to_string(m.out_size) +
           "</Length></Send><Recv><Start>" + std::to_string(m.in_start) + "</Start><Length>" +
           std::to_string(m.in_size) +
           "</Length><PollTime>1</PollTime></Recv><Protocol>CoE</Protocol></Mailbox></Slave>";
}

std::string eni()
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<EtherCATConfig Version="1.3"><Config><Master><Info><Name>CoE</Name></Info></Master>
<Slave><Info><Name>coupler</Name><PhysAddr>1001</PhysAddr><VendorId>1</VendorId><ProductCode>2</ProductCode><RevisionNo>3</RevisionNo><SerialNo>4</SerialNo></Info></Slave>)" +
           eni_slave("d16", kDrives[0]) + eni_slave("d128", kDrives[1]) +
           eni_slave("d1486", kDrives[2]) + "</Config></EtherCATConfig>\n";
}

class Coe : public coe_test::CoeSegment {
protected:
    std::string description() override { return segment(emergencies_); }
    std::string master_section() override { return coe_test::kGenerousFrameBounds + section_; }

    void SetUp() override
    {
        coe_test::CoeSegment::SetUp();
        before_preop();
        ASSERT_EQ(load_eni(eni()), TARN_S_OK);
        for (const SlaveMailbox& d : kDrives) {
            ASSERT_EQ(bring_to(d, 2), TARN_S_OK);
            announce(d.station, 1, 2);
        }
    }

    virtual void before_preop() {}

    // Runs one transfer to its end: its result, the answer (or the error data) into *answer.
    TARN_RESULT run(std::uint16_t station, const Bytes& coe, Bytes* answer)
    {
        return coe_test::run_transfer(*this, station, coe, answer);
    }

    TARN_RESULT download(std::uint16_t station, std::uint16_t index, std::uint8_t subindex,
                         const Bytes& data, bool complete_access, Bytes* answer = nullptr)
    {
        return run(station, sdo_request(false, index, subindex, data, complete_access), answer);
    }
    TARN_RESULT upload(std::uint16_t station, std::uint16_t index, std::uint8_t subindex,
                       bool complete_access, Bytes* answer)
    {
        return run(station, sdo_request(true, index, subindex, {}, complete_access), answer);
    }

    // Streams and exchanges of the router still in use.
    std::uint32_t streams_in_use()
    {
        std::uint32_t count = 0;
        on_work([&](TARN_ENV* env) {
            TARN_MAILBOX_ROUTER* router = nullptr;
            if (TARN_SUCCEEDED(service_call(env, SVC_MAILBOX_GET_ROUTER, &router))) {
                count = in_use(router->stream_pool) + in_use(router->exchange_pool);
            }
        });
        return count;
    }

    std::string section_;
    std::string emergencies_;
};

// ---- the matrix ---------------------------------------------------------------------------------

struct MatrixCase {
    std::size_t drive;
    bool expedited;
};

class CoeMatrix : public Coe, public ::testing::WithParamInterface<MatrixCase> {
protected:
    void SetUp() override
    {
        if (!GetParam().expedited) {
            section_ = "mailbox.coe.sdo.expedited.enable=0\n";
        }
        Coe::SetUp();
    }
};

TEST_P(CoeMatrix, EveryTransferComesBackByteForByte)
{
    const SlaveMailbox& d = kDrives[GetParam().drive];
    const std::vector<std::uint32_t> sizes = sizes_for(d.out_size);
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        // Without expedited transfers only what would be expedited changes.
        if (!GetParam().expedited && sizes[k] > 4) {
            continue;
        }
        for (const bool complete_access : {false, true}) {
            SCOPED_TRACE("size " + std::to_string(sizes[k]) +
                         (complete_access ? ", complete access" : ""));
            const auto index = static_cast<std::uint16_t>((complete_access ? 0x2100 : 0x2000) + k);
            const std::uint8_t subindex = complete_access ? 1 : 0;
            const Bytes data =
                pattern(sizes[k], static_cast<std::uint8_t>(k * 31 + complete_access));
            ASSERT_EQ(download(d.station, index, subindex, data, complete_access), TARN_S_OK);
            Bytes back;
            ASSERT_EQ(upload(d.station, index, subindex, complete_access, &back), TARN_S_OK);
            ASSERT_EQ(back.size(), data.size());
            EXPECT_TRUE(back == data);
        }
    }
    // The exchanges go with the slave's next pass; nothing stays behind.
    EXPECT_TRUE(wait_for([&] { return streams_in_use() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Mailboxes, CoeMatrix,
                         ::testing::Values(MatrixCase{0, true}, MatrixCase{0, false},
                                           MatrixCase{1, true}, MatrixCase{1, false},
                                           MatrixCase{2, true}, MatrixCase{2, false}),
                         [](const ::testing::TestParamInfo<MatrixCase>& param_info) {
                             return "mailbox" +
                                    std::to_string(kDrives[param_info.param.drive].out_size) +
                                    (param_info.param.expedited ? "_expedited" : "_normal");
                         });

// ---- aborts -------------------------------------------------------------------------------------

TEST_F(Coe, AbortsAtEveryPhaseEndWithTheirCodeAsErrorData)
{
    for (const SlaveMailbox& d : kDrives) {
        for (std::size_t k = 0; k < std::size(kAborts); ++k) {
            const AbortCase& c = kAborts[k];
            SCOPED_TRACE(std::string(c.name) + " in a mailbox of " + std::to_string(d.out_size));
            const auto index = static_cast<std::uint16_t>(kAbortObjects + k);
            Bytes error;
            const TARN_RESULT result =
                c.upload
                    ? upload(d.station, index, 0, false, &error)
                    : download(d.station, index, 0, pattern(kAbortObjectBytes, 3), false, &error);
            EXPECT_EQ(result, TARN_E_MBX_ERROR_DATA);
            ASSERT_EQ(error.size(), 4u);
            EXPECT_EQ(tarn::base::load_u32(error.data()), c.code);
        }
    }
    // The exchanges go with the slave's next pass; nothing stays behind.
    EXPECT_TRUE(wait_for([&] { return streams_in_use() == 0; }));
    // The dictionary's own aborts: no such object, no such subindex.
    Bytes error;
    EXPECT_EQ(upload(kDrives[1].station, 0x5FFF, 0, false, &error), TARN_E_MBX_ERROR_DATA);
    EXPECT_EQ(tarn::base::load_u32(error.data()), 0x06020000u);
    // The event reaches the test's collector on a thread of its own, maybe after the answer.
    EXPECT_TRUE(wait_for([&] {
        bool raised = false;
        for (const mailbox_test::Event& e : events_.snapshot()) {
            raised = raised || (e.code == TARN_EVT_COE_SDO_ABORTED && e.p1 == kDrives[1].station &&
                                e.p2 == 0x5FFF0000u && e.p3 == 0x06020000u);
        }
        return raised;
    }));
}

// ---- the CoE module's services on stand-ins of the mailbox request module ---------------------

// Stand-ins for the mailbox request module (not there yet): a request's packet, its completion,
// and for a packet that a slave sent on its own the stream end it is started on, whose data it
// collects.
struct StandInRequest {
    std::uint16_t station = 0;
    std::uint32_t type = 0;
    Bytes packet = Bytes(tarn::base::MAILBOX_HEADER_SIZE, 0);
    const TARN_TASK_DESC* completion = nullptr;
    std::uintptr_t argument = 0;
    TARN_MAILBOX_STREAM_END* end = nullptr;
    Bytes data;
    std::size_t read = 0;
    bool finished = false;
    bool destroyed = false;
};

struct StandIns {
    std::mutex lock;
    std::deque<StandInRequest> requests;
};

StandInRequest* standin(TARN_MAILBOX_REQUEST* request)
{
    return reinterpret_cast<StandInRequest*>(request);
}

TARN_RESULT standin_create(TARN_ENV*, void* context, std::uint16_t station, std::uint32_t type,
                           TARN_SYNC_QUEUE*, TARN_MAILBOX_REQUEST** out)
{
    auto* all = static_cast<StandIns*>(context);
    const std::lock_guard<std::mutex> guard(all->lock);
    StandInRequest& r = all->requests.emplace_back();
    r.station = station;
    r.type = type;
    tarn::base::mailbox_set_address(r.packet.data(), station);
    tarn::base::mailbox_set_type(r.packet.data(), static_cast<std::uint8_t>(type));
    *out = reinterpret_cast<TARN_MAILBOX_REQUEST*>(&r);
    return TARN_S_OK;
}

TARN_RESULT standin_set_length(TARN_ENV*, void*, TARN_MAILBOX_REQUEST* request,
                               std::uint32_t length)
{
    if (length < 6 || length > 1486) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    standin(request)->packet.resize(length);
    return TARN_S_OK;
}

TARN_RESULT standin_write_bits(TARN_ENV*, void*, TARN_MAILBOX_REQUEST* request,
                               std::uint32_t offset, std::uint32_t count, const void* source)
{
    Bytes& packet = standin(request)->packet;
    if ((offset + count) / 8 > packet.size()) {
        return 0x803B;
    }
    std::memcpy(packet.data() + offset / 8, source, count / 8);
    return TARN_S_OK;
}

TARN_RESULT standin_read_bits(TARN_ENV*, void*, TARN_MAILBOX_REQUEST* request, std::uint32_t offset,
                              std::uint32_t count, void* destination)
{
    const Bytes& packet = standin(request)->packet;
    if ((offset + count) / 8 > packet.size()) {
        return 0x803B;
    }
    std::memcpy(destination, packet.data() + offset / 8, count / 8);
    return TARN_S_OK;
}

TARN_RESULT standin_destroy(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request)
{
    StandInRequest* r = standin(request);
    if (r->end != nullptr) {
        mailbox_stream_release(env, r->end);
        r->end = nullptr;
    }
    r->destroyed = true;
    return TARN_S_OK;
}

TARN_RESULT standin_set_word(TARN_ENV*, void*, TARN_MAILBOX_REQUEST*, std::uint32_t)
{
    return TARN_S_OK;
}

TARN_RESULT standin_set_completion(TARN_ENV*, void*, TARN_MAILBOX_REQUEST* request,
                                   const TARN_TASK_DESC* desc, std::uintptr_t argument)
{
    standin(request)->completion = desc;
    standin(request)->argument = argument;
    return TARN_S_OK;
}

void standin_notified(TARN_ENV* env, void* context, TARN_MAILBOX_STREAM_END* end)
{
    auto* r = static_cast<StandInRequest*>(context);
    if (r->finished) {
        return;
    }
    std::uint8_t buffer[TARN_MAILBOX_RING_CAPACITY];
    std::uint32_t read = 0;
    const TARN_RESULT result = mailbox_stream_read(env, end, buffer, sizeof(buffer), &read);
    r->data.insert(r->data.end(), buffer, buffer + read);
    if (result != TARN_S_TRY_AGAIN) {
        r->finished = true;
        (void)service_call(env, SVC_TASK_POST, r->completion, r->argument, TARN_EXECUTOR_WORK);
    }
}

TARN_RESULT standin_start(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request,
                          TARN_MAILBOX_STREAM_END* end)
{
    StandInRequest* r = standin(request);
    r->end = end;
    end->notify = standin_notified;
    end->room = nullptr;
    end->release = nullptr;
    end->context = r;
    standin_notified(env, r, end);
    return TARN_S_OK;
}

TARN_RESULT standin_get_status(TARN_ENV*, void*, TARN_MAILBOX_REQUEST* request,
                               std::uint32_t* flags, TARN_RESULT* result)
{
    const StandInRequest* r = standin(request);
    *flags = (r->finished ? 0x80u : 0u) | (r->read < r->data.size() ? 0x20u : 0u);
    *result = r->finished ? TARN_S_OK : TARN_S_TRY_AGAIN;
    return TARN_S_OK;
}

TARN_RESULT standin_read_data(TARN_ENV*, void*, TARN_MAILBOX_REQUEST* request, void* buffer,
                              std::uint32_t size, std::uint32_t* read)
{
    StandInRequest* r = standin(request);
    const auto n =
        static_cast<std::uint32_t>(std::min<std::size_t>(size, r->data.size() - r->read));
    if (n != 0) {
        std::memcpy(buffer, r->data.data() + r->read, n);
    }
    r->read += n;
    *read = n;
    return r->finished && r->read == r->data.size() ? TARN_S_OK : TARN_S_TRY_AGAIN;
}

TARN_RESULT standin_abort(TARN_ENV*, void*, TARN_MAILBOX_REQUEST*)
{
    return TARN_S_OK;
}

class CoeModule : public Coe {
protected:
    void before_preop() override
    {
        install(master_.master_env());
        on_work([this](TARN_ENV* env) { install(env); });
    }
    void install(TARN_ENV* env)
    {
        const auto serve = [env, this](auto descriptor, auto handler) {
            env_declare_service(env, decltype(descriptor)::id);
            env_register_handler(env, descriptor, handler, &standins_, 200);
        };
        serve(SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS, standin_create);
        serve(SVC_MAILBOX_REQUEST_SET_LENGTH, standin_set_length);
        serve(SVC_MAILBOX_REQUEST_WRITE_BITS, standin_write_bits);
        serve(SVC_MAILBOX_REQUEST_READ_BITS, standin_read_bits);
        serve(SVC_MAILBOX_REQUEST_DESTROY, standin_destroy);
        serve(SVC_MAILBOX_REQUEST_SET_CHANNEL, standin_set_word);
        serve(SVC_MAILBOX_REQUEST_SET_PRIORITY, standin_set_word);
        serve(SVC_MAILBOX_REQUEST_SET_COMPLETION, standin_set_completion);
        serve(SVC_MAILBOX_REQUEST_START, standin_start);
        serve(SVC_MAILBOX_REQUEST_GET_STATUS, standin_get_status);
        serve(SVC_MAILBOX_REQUEST_READ_DATA, standin_read_data);
        serve(SVC_MAILBOX_REQUEST_ABORT, standin_abort);
    }
    // The packet of a request made in the master environment: 0 or the service's error.
    template <typename Call> TARN_RESULT made(Call call, Bytes* packet)
    {
        TARN_MAILBOX_REQUEST* request = nullptr;
        const TARN_RESULT result = call(master_.master_env(), &request);
        if (TARN_SUCCEEDED(result) && request != nullptr) {
            *packet = standin(request)->packet;
        }
        return result;
    }

    StandIns standins_;
};

TEST_F(CoeModule, SdoRequestsAreBuiltAsTheEngineReadsThem)
{
    const std::uint16_t station = kDrives[1].station;
    Bytes packet;
    // An upload: command 0x40, four zero bytes, 16 bytes with the mailbox header.
    ASSERT_EQ(made(
                  [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** r) {
                      return service_call(env, SVC_COE_SDO_UPLOAD_REQUEST_CREATE, station,
                                          std::uint16_t{0x1018}, std::uint8_t{0},
                                          static_cast<TARN_SYNC_QUEUE*>(nullptr), r);
                  },
                  &packet),
              TARN_S_OK);
    EXPECT_EQ(Bytes(packet.begin() + 6, packet.end()),
              (Bytes{0x00, 0x20, 0x40, 0x18, 0x10, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(tarn::base::mailbox_type(packet.data()), 3);
    // Downloads: 4 bytes expedited (0x22, 12 bytes), 5 bytes normal (0x20 with the size, 16).
    const auto download = [&](std::uint32_t size) {
        return made(
            [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** r) {
                return service_call(env, SVC_COE_SDO_DOWNLOAD_REQUEST_CREATE, station,
                                    std::uint16_t{0x2000}, std::uint8_t{1}, size,
                                    static_cast<TARN_SYNC_QUEUE*>(nullptr), r);
            },
            &packet);
    };
    ASSERT_EQ(download(4), TARN_S_OK);
    EXPECT_EQ(packet.size(), 12u);
    EXPECT_EQ(packet[8], 0x22);
    ASSERT_EQ(download(5), TARN_S_OK);
    EXPECT_EQ(packet.size(), 16u);
    EXPECT_EQ(packet[8], 0x20);
    EXPECT_EQ(tarn::base::load_u32(packet.data() + 12), 5u);
    EXPECT_EQ(download(0), TARN_E_INVALID_ARGUMENTS);
}

TEST_F(CoeModule, CompleteAccessIsForInitiateRequestsOfSubindexZeroOrOne)
{
    const auto upload_request = [&](std::uint8_t subindex) {
        TARN_MAILBOX_REQUEST* request = nullptr;
        service_call(master_.master_env(), SVC_COE_SDO_UPLOAD_REQUEST_CREATE, kDrives[1].station,
                     std::uint16_t{0x1018}, subindex, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                     &request);
        return request;
    };
    TARN_MAILBOX_REQUEST* request = upload_request(0);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(service_call(master_.master_env(), SVC_COE_SDO_ENABLE_COMPLETE_ACCESS, request),
              TARN_S_OK);
    EXPECT_EQ(standin(request)->packet[8], 0x50);
    request = upload_request(2);
    EXPECT_EQ(service_call(master_.master_env(), SVC_COE_SDO_ENABLE_COMPLETE_ACCESS, request),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(standin(request)->packet[8], 0x40);
}

TEST_F(CoeModule, AbortCodesHaveTheirTextsCutToTheBuffer)
{
    char text[64] = {};
    std::uint32_t length = 0;
    TARN_ENV* env = master_.master_env();
    service_call(env, SVC_COE_ABORT_CODE_TEXT, 0x06020000u, text, std::uint32_t{sizeof(text)},
                 &length);
    EXPECT_STREQ(text, "The object does not exist in the object dictionary.");
    EXPECT_EQ(length, std::strlen(text) + 1);
    service_call(env, SVC_COE_ABORT_CODE_TEXT, 0u, text, std::uint32_t{sizeof(text)}, &length);
    EXPECT_STREQ(text, "Unknown.");
    EXPECT_EQ(length, 9u);
    char small[5];
    service_call(env, SVC_COE_ABORT_CODE_TEXT, 0x05030000u, small, std::uint32_t{5}, &length);
    EXPECT_STREQ(small, "Togg");
    EXPECT_EQ(length, 24u);
}

// Emergencies of a burst larger than the queue: every one is raised, the first ones queued.
class CoeEmergency : public CoeModule {
protected:
    void SetUp() override
    {
        emergencies_ =
            R"(<Emergency Slave="d128" Frame="1" Code="0x8110" Register="0x11" Data="0A0B0C0D0E" Count="5"/>)";
        section_ = "mailbox.coe.emergency.maxmessagescount=3\n";
        CoeModule::SetUp();
    }
};

TEST_F(CoeEmergency, ABurstIsRaisedWholeAndQueuedAsFarAsTheQueueGoes)
{
    const TARN_HANDLE master = master_.handle();
    constexpr std::uint16_t kD128 = 2; // configuration index
    std::uint16_t count = 0;
    ASSERT_TRUE(wait_for([&] {
        return TarnGetSlaveEmgMessagesCount(master, kD128, &count) == TARN_S_OK && count == 3;
    })) << count;
    ASSERT_TRUE(wait_for([&] {
        int raised = 0;
        for (const mailbox_test::Event& e : events_.snapshot()) {
            raised += e.code == TARN_EVT_COE_EMERGENCY + kDrives[1].station ? 1 : 0;
        }
        return raised >= 5;
    }));
    {
        int raised = 0;
        for (const mailbox_test::Event& e : events_.snapshot()) {
            raised += e.code == TARN_EVT_COE_EMERGENCY + kDrives[1].station ? 1 : 0;
        }
        EXPECT_EQ(raised, 5);
    }
    for (const mailbox_test::Event& e : events_.snapshot()) {
        if (e.code == TARN_EVT_COE_EMERGENCY + kDrives[1].station) {
            EXPECT_EQ(e.p1, 0x8110110Eu);
            EXPECT_EQ(e.p2, 0x0D0C0B0Au);
        }
    }
    std::uint16_t code = 0;
    std::uint8_t data[8] = {};
    std::uint64_t first = 0;
    std::uint64_t again = 0;
    ASSERT_EQ(TarnGetSlaveNextEmgMessage(master, kD128, 0, &code, data, &first), TARN_S_OK);
    EXPECT_EQ(code, 0x8110);
    EXPECT_EQ(Bytes(data, data + 8), (Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0, 0, 0}));
    EXPECT_NE(first, ~std::uint64_t{0});
    ASSERT_EQ(TarnGetSlaveNextEmgMessage(master, kD128, 1, &code, nullptr, &again), TARN_S_OK);
    EXPECT_EQ(again, first) << "without remove the same message comes again";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(TarnGetSlaveNextEmgMessage(master, kD128, 1, &code, data, &again), TARN_S_OK);
        EXPECT_GE(again, first);
    }
    EXPECT_EQ(TarnGetSlaveNextEmgMessage(master, kD128, 1, &code, data, &again),
              TARN_S_NO_MORE_ITEMS);
    EXPECT_EQ(TarnGetSlaveEmgMessagesCount(master, kD128, &count), TARN_S_NO_MORE_ITEMS);
    EXPECT_EQ(count, 0);
    // The coupler has no CoE; a null time stamp is refused.
    EXPECT_EQ(TarnGetSlaveEmgMessagesCount(master, 0, &count), TARN_E_INVALID_SLAVE_INDEX);
    EXPECT_EQ(TarnGetSlaveNextEmgMessage(master, kD128, 1, &code, data, nullptr),
              TARN_E_INVALID_POINTER);
    // Every request the emergencies came in is gone (the stand-ins live on WORK).
    EXPECT_TRUE(wait_for([&] {
        bool all = true;
        on_work([&](TARN_ENV*) {
            for (const StandInRequest& r : standins_.requests) {
                all = all && r.destroyed;
            }
        });
        return all;
    }));
}

// Two emergencies that the slave sends ahead of its answer to an upload's first segment request,
// while the upload waits for that answer: the transfer leaves them alone and goes on, and they reach the
// slave's queue as any other emergency does.
class CoeEmergencyInTransfer : public CoeModule {
protected:
    void SetUp() override
    {
        emergencies_ =
            R"(<Emergency Slave="d128" Sdo="5" Code="0x8110" Register="0x11" Data="0A0B0C0D0E" Count="2"/>)";
        CoeModule::SetUp();
    }
};

TEST_F(CoeEmergencyInTransfer, EmergenciesInTheMiddleOfATransferReachTheQueue)
{
    const SlaveMailbox& d = kDrives[1];
    const std::vector<std::uint32_t> sizes = sizes_for(d.out_size);
    const std::size_t k = std::size_t(
        std::find(sizes.begin(), sizes.end(), 2u * (d.out_size - 6u)) - sizes.begin());
    ASSERT_LT(k, sizes.size());
    const auto index = static_cast<std::uint16_t>(0x2000 + k);
    // SDO requests 1 to 3 are the download (initiate and two segments), 4 the upload's initiate
    // and 5 its first segment request.
    const Bytes data = pattern(sizes[k], 7);
    ASSERT_EQ(download(d.station, index, 0, data, false), TARN_S_OK);
    Bytes back;
    ASSERT_EQ(upload(d.station, index, 0, false, &back), TARN_S_OK);
    EXPECT_TRUE(back == data);
    constexpr std::uint16_t kD128 = 2; // configuration index
    std::uint16_t count = 0;
    EXPECT_TRUE(wait_for([&] {
        return TarnGetSlaveEmgMessagesCount(master_.handle(), kD128, &count) == TARN_S_OK &&
               count == 2;
    })) << count;
    std::uint16_t code = 0;
    std::uint8_t bytes[8] = {};
    std::uint64_t time = 0;
    ASSERT_EQ(TarnGetSlaveNextEmgMessage(master_.handle(), kD128, 1, &code, bytes, &time),
              TARN_S_OK);
    EXPECT_EQ(code, 0x8110);
    EXPECT_EQ(Bytes(bytes, bytes + 5), (Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x0E}));
}

// A CoE packet of the slave's own too short for a CoE header: CoE refuses it, and the
// exchange made for it ends at once instead of waiting on the channel, where it would take the
// answer to the next request.
class CoeShortPacketOfTheSlave : public CoeModule {
protected:
    void SetUp() override
    {
        emergencies_ = R"(<Emergency Slave="d128" Frame="1" Code="0x8110"/>)";
        section_ = "mailbox.coe.defaulttimeoutms=3000\n";
        CoeModule::SetUp();
    }
    // The emergency's header and packet reads (the packet read covers the whole mailbox): its
    // Length becomes 2.
    void before_preop() override
    {
        CoeModule::before_preop();
        wire_.set_on_receive([this](TARN_FRAME_BUFFER* chain) {
            const SlaveMailbox& d = kDrives[1];
            for (mailbox_test::FrameDatagram f : mailbox_test::frame_datagrams(chain)) {
                if (f.command != 4 || f.adp != d.station || f.ado != d.in_start || f.wkc == 0 ||
                    shortened_ != 0) {
                    continue;
                }
                if (f.length == 6 && tarn::base::mailbox_length(f.data) == 10) {
                    tarn::base::mailbox_set_length(f.data, 2);
                } else if (f.length == d.in_size && (f.data[7] >> 4) == 1) {
                    tarn::base::mailbox_set_length(f.data, 2);
                    ++shortened_;
                }
            }
            return false;
        });
    }
    std::atomic<int> shortened_{0};
};

TEST_F(CoeShortPacketOfTheSlave, LeavesNoExchangeBehindToTakeTheNextAnswer)
{
    const SlaveMailbox& d = kDrives[1];
    ASSERT_TRUE(wait_for([&] { return shortened_ > 0; }));
    Bytes back;
    ASSERT_EQ(upload(d.station, 0x1000, 0, false, &back), TARN_S_OK);
    EXPECT_EQ(back.size(), 4u);
    EXPECT_TRUE(wait_for([&] { return streams_in_use() == 0; }));
}

} // namespace
