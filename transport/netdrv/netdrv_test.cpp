// The network driver on the whole library: adapters opened by masters and claimed as "NIC:" +
// name at the resource manager, a second master refused, names at and beyond the longest one,
// UTF-8 names widened and found again in UTF-16, and the driver's availability by number.
#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "core/registrar/registrar_services.h"
#include "resmgr/server.h"
#include "runtime/events/eventhandler.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"
#include "transport/netdrv/netdrv.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

tarn::resmgr::ServerOptions recording()
{
    tarn::resmgr::ServerOptions options;
    options.record = true;
    return options;
}

// A folder of segment descriptions of our own, removed at the end.
class SegmentFolder {
public:
    SegmentFolder()
    {
        path_ = fs::path(::testing::TempDir()) / ("netdrv_" + std::to_string(::getpid()));
        fs::create_directories(path_);
    }
    ~SegmentFolder() { fs::remove_all(path_); }
    SegmentFolder(const SegmentFolder&) = delete;
    SegmentFolder& operator=(const SegmentFolder&) = delete;

    // A copy of the basic segment under the file name; its adapter name.
    std::string add(const std::string& file) const
    {
        const fs::path target = path_ / file;
        fs::create_directories(target.parent_path());
        // The segment finds its ESI files beside it.
        fs::copy_file(fs::path(TARN_SEGMENTS_DIR) / "basic.xml", target,
                      fs::copy_options::overwrite_existing);
        for (const fs::directory_entry& esi :
             fs::directory_iterator(fs::path(TARN_SEGMENTS_DIR).parent_path() / "esi")) {
            fs::copy_file(esi.path(), target.parent_path() / esi.path().filename(),
                          fs::copy_options::skip_existing);
        }
        return "sim:" + target.string();
    }
    // A copy whose adapter name has exactly `bytes` bytes, in a folder deep enough for it.
    std::string add_with_name_bytes(std::size_t bytes) const
    {
        const std::string base = "sim:" + path_.string() + "/";
        std::string relative;
        const std::size_t wanted = bytes - base.size() - 4; // without ".xml"
        while (relative.size() + 101 < wanted) {
            relative += std::string(100, 'd') + "/";
        }
        relative += std::string(wanted - relative.size(), 'n');
        return add(relative + ".xml");
    }

private:
    fs::path path_;
};

std::u16string utf16_of(const std::string& ascii_or_utf8)
{
    std::u16string out;
    for (std::size_t i = 0; i < ascii_or_utf8.size();) {
        const auto lead = static_cast<unsigned char>(ascii_or_utf8[i]);
        if (lead < 0x80) {
            out.push_back(lead);
            i += 1;
        } else { // two-byte sequences are all the tests use
            out.push_back(
                static_cast<char16_t>((lead & 0x1F) << 6 | (ascii_or_utf8[i + 1] & 0x3F)));
            i += 2;
        }
    }
    return out;
}

// The RT executor environment of every master made while the probe is installed, and what the
// frame-received hook saw there: it runs on the RT executor thread.
struct RtProbe {
    std::vector<TARN_ENV*> rt_envs;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::uint32_t> received; // handles the frame-received hook saw
    std::vector<std::uint16_t> counts;   // the working counter of each frame's first datagram
    std::vector<std::uint8_t> indices;   // the index of each frame's first datagram
    std::vector<std::thread::id> threads;

    std::size_t frames()
    {
        std::lock_guard<std::mutex> guard(lock);
        return received.size();
    }
    // Waits, with a generous bound, until the hook has seen count frames.
    bool wait_for_frames(std::size_t count)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30),
                                [&] { return received.size() >= count; });
    }
};
RtProbe* g_rt_probe = nullptr;

TARN_RESULT probe_on_executor_env(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t classes,
                                  std::uint32_t)
{
    if ((classes & TARN_ENV_KIND_RT) != 0 && g_rt_probe != nullptr) {
        g_rt_probe->rt_envs.push_back(executor);
    }
    return TARN_S_OK;
}

TARN_RESULT probe_on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    return env_register_handler(
        master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED.id,
        env_generic_handler(SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, probe_on_executor_env), nullptr,
        100);
}

constexpr std::uint16_t kData = 2;
constexpr std::uint16_t kDatagram = tarn::base::DATAGRAM_OVERHEAD + kData;

// A hook of the frame-received event that fails: delivery must not pass that on.
TARN_RESULT probe_on_frame_received(TARN_ENV*, void*, std::uint32_t handle,
                                    TARN_FRAME_BUFFER* frame)
{
    std::uint16_t count = 0xFFFF;
    std::uint8_t index = 0xFF;
    if (frame->length >= tarn::base::FRAME_HEADER_SIZE + kDatagram &&
        tarn::base::is_ethercat_frame(frame->data, frame->length)) {
        const std::uint8_t* datagram = frame->data + tarn::base::FRAME_HEADER_SIZE;
        index = datagram[1];
        count = tarn::base::load_u16(datagram + tarn::base::DATAGRAM_HEADER_SIZE + kData);
    }
    {
        std::lock_guard<std::mutex> guard(g_rt_probe->lock);
        g_rt_probe->received.push_back(handle);
        g_rt_probe->counts.push_back(count);
        g_rt_probe->indices.push_back(index);
        g_rt_probe->threads.push_back(std::this_thread::get_id());
    }
    g_rt_probe->changed.notify_all();
    return TARN_E_ADAPTER_NOT_FOUND;
}

// One BRD of the ESC type register, with the datagram index given.
void fill_brd(TARN_FRAME_BUFFER* buffer, std::uint8_t index)
{
    std::memset(buffer->data, 0, tarn::base::FRAME_HEADER_SIZE + kDatagram);
    tarn::base::write_frame_header(buffer->data, kDatagram);
    std::uint8_t* datagram = buffer->data + tarn::base::FRAME_HEADER_SIZE;
    tarn::base::write_datagram_header(datagram, 7 /* BRD */, 0x0000'0000, kData, false);
    datagram[1] = index;
    buffer->length = tarn::base::FRAME_HEADER_SIZE + kDatagram;
}

TARN_RESULT send_brd(TARN_ENV* rt, std::uint32_t handle, std::uint8_t index)
{
    TARN_FRAME_BUFFER* buffer = nullptr;
    TARN_RESULT result =
        service_call(rt, SVC_NETDRV_GET_BUFFER, handle, &buffer, TARN_FRAME_FLAG_END_OF_FRAME);
    if (TARN_FAILED(result)) {
        return result;
    }
    fill_brd(buffer, index);
    result = service_broadcast(rt, SVC_NETDRV_SEND, handle, buffer);
    if (TARN_FAILED(result)) {
        service_call(rt, SVC_NETDRV_RELEASE_BUFFERS, handle, buffer);
    }
    return result;
}

// The driver's buffers out of its pool at the moment.
std::uint64_t buffers_in_use(TARN_ENV* rt, std::uint32_t handle)
{
    const std::uint32_t selector = TARN_PKTDRV_STAT_BUFFERS_IN_USE;
    std::uint64_t in_use = ~std::uint64_t{0};
    std::uint32_t size = sizeof(in_use);
    service_call(rt, SVC_NETDRV_CONTROL6, handle, TARN_PKTDRV_CONTROL_STATISTIC,
                 static_cast<const void*>(&selector), 4u, static_cast<void*>(&in_use), &size);
    return in_use;
}

// A task of the test's own that holds the RT executor until it is let go.
inline constexpr TaskService<0x7B0001> SVC_TEST_HOLD_RT{};
const TARN_TASK_DESC kHoldRt = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                SVC_TEST_HOLD_RT.id};

struct Hold {
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
};

TARN_RESULT hold_rt_task(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t argument)
{
    auto* hold = reinterpret_cast<Hold*>(argument);
    hold->holding = true;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!hold->released && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return TARN_S_OK;
}

template <typename Condition> bool eventually(Condition condition)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class NetworkDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ini_ = std::make_unique<tarn_test::IniFile>(
            tarn_test::library_section(resource_manager_.endpoint(), library_keys()));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(library_get_default_env(&root_), TARN_S_OK);
    }
    // More keys of the library's section.
    virtual std::string library_keys() const { return ""; }
    void TearDown() override
    {
        // The probe goes once no RT thread can deliver to it any more.
        for (TARN_HANDLE master : masters_) {
            TarnFreeMaster(master);
        }
        g_rt_probe = nullptr;
        TarnVoveDestroy();
    }

    TARN_ENV* create_master(const char* name)
    {
        TARN_HANDLE master = 0;
        EXPECT_EQ(TarnCreateMasterEx(name, &master), TARN_S_OK) << name;
        masters_.push_back(master);
        void* object = nullptr;
        EXPECT_EQ(service_call(root_, SVC_HANDLE_LOOKUP, master, TARN_HANDLE_KIND_MASTER, &object),
                  TARN_S_OK);
        return static_cast<TARN_ENV*>(object);
    }

    void free_master(TARN_ENV* env)
    {
        for (auto it = masters_.begin(); it != masters_.end(); ++it) {
            void* object = nullptr;
            service_call(root_, SVC_HANDLE_LOOKUP, *it, TARN_HANDLE_KIND_MASTER, &object);
            if (object == env) {
                ASSERT_EQ(TarnFreeMaster(*it), TARN_S_OK);
                masters_.erase(it);
                return;
            }
        }
        FAIL() << "no such master";
    }

    // A master whose RT environment carries the probe's frame-received hook.
    TARN_ENV* create_probed_master(const char* name, RtProbe* probe, TARN_ENV** rt)
    {
        return create_probed(probe, rt, [&] { return create_master(name); });
    }

    // The probe installed around the creation, which returns the master's environment.
    template <typename Create> TARN_ENV* create_probed(RtProbe* probe, TARN_ENV** rt, Create create)
    {
        g_rt_probe = probe;
        if (!probe_installed_) {
            EXPECT_EQ(env_register_handler(
                          root_, SVC_CREATOR_ON_ENV_CREATED.id,
                          env_generic_handler(SVC_CREATOR_ON_ENV_CREATED, probe_on_env_created),
                          nullptr, 100),
                      TARN_S_OK);
            probe_installed_ = true;
        }
        probe->rt_envs.clear();
        TARN_ENV* master = create();
        EXPECT_EQ(probe->rt_envs.size(), 1u);
        *rt = probe->rt_envs.empty() ? nullptr : probe->rt_envs.front();
        if (*rt != nullptr) {
            EXPECT_EQ(env_register_handler(
                          *rt, SVC_NETDRV_FRAME_RECEIVED.id,
                          env_generic_handler(SVC_NETDRV_FRAME_RECEIVED, probe_on_frame_received),
                          nullptr, 100),
                      TARN_S_OK);
        }
        return master;
    }

    // A probed master with the basic segment open, and the driver's buffers out of its pool then.
    struct Receiving {
        RtProbe probe;
        TARN_ENV* master = nullptr;
        TARN_ENV* rt = nullptr;
        std::uint32_t handle = 0;
        std::uint64_t idle = 0;
        bool ready = false;
    };
    Receiving& open_receiving(const char* name)
    {
        receiving_ = std::make_unique<Receiving>();
        Receiving& r = *receiving_;
        r.master = create_probed_master(name, &r.probe, &r.rt);
        const std::string adapter = segments_.add("basic.xml");
        r.ready = r.rt != nullptr && service_call(r.master, SVC_NETDRV_OPEN_ADAPTER,
                                                  adapter.c_str(), &r.handle) == TARN_S_OK;
        r.idle = r.ready ? buffers_in_use(r.rt, r.handle) : 0;
        return r;
    }

    // The claims and releases of NIC names the resource manager saw, "claim NIC:..." or
    // "release NIC:...", without channels.
    std::vector<std::string> nic_requests() const
    {
        std::vector<std::string> seen;
        for (const tarn::resmgr::RecordedRequest& request : resource_manager_.recorded()) {
            if (request.text1.rfind("NIC:", 0) == 0 && (request.code == 3 || request.code == 5)) {
                seen.push_back((request.code == 3 ? "claim " : "release ") + request.text1 +
                               (request.result != 0 ? " refused" : ""));
            }
        }
        return seen;
    }

    tarn::resmgr::Server resource_manager_{recording()};
    std::unique_ptr<tarn_test::IniFile> ini_;
    TARN_ENV* root_ = nullptr;
    std::vector<TARN_HANDLE> masters_;
    SegmentFolder segments_;
    bool probe_installed_ = false;
    std::unique_ptr<Receiving> receiving_;
};

TEST_F(NetworkDriver, ClaimsTheAdapterSoThatASecondMasterIsRefused)
{
    const std::string name = segments_.add("basic.xml");
    TARN_ENV* first = create_master("First");
    TARN_ENV* second = create_master("Second");

    std::uint32_t handle = 0;
    ASSERT_EQ(service_call(first, SVC_NETDRV_OPEN_ADAPTER, name.c_str(), &handle), TARN_S_OK);
    EXPECT_NE(handle, 0u);
    std::uint32_t refused = 0;
    EXPECT_EQ(service_call(second, SVC_NETDRV_OPEN_ADAPTER, name.c_str(), &refused), TARN_E_BUSY);
    EXPECT_EQ(service_call(second, SVC_NETDRV_OPEN_ADAPTER_W, utf16_of(name).c_str(), &refused),
              TARN_E_BUSY);
    std::uint32_t found = 0;
    EXPECT_EQ(service_call(first, SVC_NETDRV_FIND_ADAPTER, name.c_str(), &found), TARN_S_OK);
    EXPECT_EQ(found, handle);
    EXPECT_EQ(service_call(second, SVC_NETDRV_FIND_ADAPTER, name.c_str(), &found),
              TARN_E_INVALID_ARGUMENTS);

    // Closing gives the name back: now the second master may have it.
    EXPECT_EQ(service_broadcast(first, SVC_NETDRV_CLOSE_ADAPTER, handle), TARN_S_OK);
    EXPECT_EQ(service_broadcast(first, SVC_NETDRV_CLOSE_ADAPTER, handle), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(service_call(second, SVC_NETDRV_OPEN_ADAPTER, name.c_str(), &handle), TARN_S_OK);
    // And freeing a master gives back what it still holds.
    free_master(second);
    EXPECT_EQ(service_call(first, SVC_NETDRV_OPEN_ADAPTER, name.c_str(), &handle), TARN_S_OK);

    const std::string nic = "NIC:" + name;
    EXPECT_EQ(nic_requests(),
              (std::vector<std::string>{"claim " + nic, "claim " + nic + " refused",
                                        "claim " + nic + " refused", "release " + nic,
                                        "claim " + nic, "release " + nic, "claim " + nic}));
}

TEST_F(NetworkDriver, AFailedOpenGivesTheClaimBack)
{
    TARN_ENV* master = create_master("Failing");
    const std::string missing = "sim:/no/such/segment.xml";
    std::uint32_t handle = 0;
    EXPECT_EQ(service_call(master, SVC_NETDRV_OPEN_ADAPTER, missing.c_str(), &handle),
              TARN_E_ADAPTER_NOT_FOUND);
    EXPECT_EQ(service_call(master, SVC_NETDRV_FIND_ADAPTER, missing.c_str(), &handle),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(nic_requests(),
              (std::vector<std::string>{"claim NIC:" + missing, "release NIC:" + missing}));
}

// The longest name travels whole in the claim and the adapter record; one byte more is refused,
// and never claimed as the longest name it would be cut to.
TEST_F(NetworkDriver, TheLongestNameIsHeldWholeALongerOneRefused)
{
    const std::string longest = segments_.add_with_name_bytes(TARN_NETDRV_MAX_NAME_BYTES);
    ASSERT_EQ(longest.size(), TARN_NETDRV_MAX_NAME_BYTES);
    TARN_ENV* first = create_master("Long");
    TARN_ENV* second = create_master("Longer");

    std::uint32_t handle = 0;
    ASSERT_EQ(service_call(first, SVC_NETDRV_OPEN_ADAPTER, longest.c_str(), &handle), TARN_S_OK);
    std::uint32_t found = 0;
    EXPECT_EQ(service_call(first, SVC_NETDRV_FIND_ADAPTER_W, utf16_of(longest).c_str(), &found),
              TARN_S_OK);
    EXPECT_EQ(found, handle);

    struct Case {
        std::string name;
        TARN_RESULT result;
    };
    const std::string longer = longest + "x";
    const Case cases[] = {
        {longer, TARN_E_INVALID_ARGUMENTS},
        {longest + std::string(300, 'y'), TARN_E_INVALID_ARGUMENTS},
        {"", TARN_E_INVALID_ARGUMENTS},
        {"sim:\xC3", TARN_E_INVALID_ARGUMENTS},     // a sequence cut short
        {"sim:\xC0\xAF", TARN_E_INVALID_ARGUMENTS}, // an overlong "/"
        {longest, TARN_E_BUSY},
    };
    for (const Case& c : cases) {
        std::uint32_t other = 0;
        EXPECT_EQ(service_call(second, SVC_NETDRV_OPEN_ADAPTER, c.name.c_str(), &other), c.result)
            << c.name.size() << " bytes";
        if (c.name.size() < 600) {
            const std::u16string wide = utf16_of(c.name);
            if (!c.name.empty() && c.name.back() != '\xC3' && c.name.back() != '\xAF') {
                EXPECT_EQ(service_call(second, SVC_NETDRV_OPEN_ADAPTER_W, wide.c_str(), &other),
                          c.result)
                    << c.name.size() << " bytes, UTF-16";
            }
        }
    }
    const std::u16string lone_surrogate = u"sim:\xD800.xml";
    std::uint32_t other = 0;
    EXPECT_EQ(service_call(second, SVC_NETDRV_OPEN_ADAPTER_W, lone_surrogate.c_str(), &other),
              TARN_E_INVALID_ARGUMENTS);
    // Nothing but the longest name itself ever reached the resource manager.
    for (const std::string& request : nic_requests()) {
        EXPECT_TRUE(request == "claim NIC:" + longest ||
                    request == "claim NIC:" + longest + " refused")
            << request;
    }
}

// A narrow name is UTF-8: it opens the file of that name, is found again by its UTF-16 form and
// claims the same resource name as that form.
TEST_F(NetworkDriver, NarrowNamesAreWidenedAsUtf8)
{
    const std::string name = segments_.add("s\xC3\xA9gment.xml"); // "ségment.xml"
    TARN_ENV* first = create_master("Narrow");
    TARN_ENV* second = create_master("Wide");
    std::uint32_t handle = 0;
    ASSERT_EQ(service_call(first, SVC_NETDRV_OPEN_ADAPTER, name.c_str(), &handle), TARN_S_OK);
    std::uint32_t found = 0;
    const std::u16string wide = utf16_of(name);
    ASSERT_NE(wide.find(u'\u00E9'), std::u16string::npos);
    EXPECT_EQ(service_call(first, SVC_NETDRV_FIND_ADAPTER_W, wide.c_str(), &found), TARN_S_OK);
    EXPECT_EQ(found, handle);
    EXPECT_EQ(service_call(second, SVC_NETDRV_OPEN_ADAPTER_W, wide.c_str(), &found), TARN_E_BUSY);
    EXPECT_EQ(nic_requests(),
              (std::vector<std::string>{"claim NIC:" + name, "claim NIC:" + name + " refused"}));
}

// The driver is named by a number; whatever number comes, nothing of the caller is called.
TEST_F(NetworkDriver, AvailabilityByDriverNumber)
{
    struct Case {
        std::uint32_t driver;
        TARN_RESULT result;
        std::uint8_t available;
    };
    const Case cases[] = {
        {0, TARN_S_OK, 1},
        {1, TARN_E_INVALID_ARGUMENTS, 0xEE},
        {0xFFFFFFFFu, TARN_E_INVALID_ARGUMENTS, 0xEE},
        {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&std::abort)),
         TARN_E_INVALID_ARGUMENTS, 0xEE},
    };
    for (const Case& c : cases) {
        std::uint8_t available = 0xEE;
        EXPECT_EQ(service_call(root_, SVC_NETDRV_IS_AVAILABLE, c.driver, &available), c.result)
            << c.driver;
        EXPECT_EQ(available, c.available) << c.driver;
    }
    EXPECT_EQ(service_call(root_, SVC_NETDRV_IS_AVAILABLE, 0u, nullptr), TARN_E_INVALID_POINTER);
}

// A frame through the RT services: a buffer taken, filled with one BRD of the ESC type register,
// sent to the simulated segment; its answer comes back through the receive path, delivered to the
// hooks on the RT executor thread with every slave's working counter, and released there.
TEST_F(NetworkDriver, AFrameGoesOutAndComesBackThroughTheRtServices)
{
    Receiving& r = open_receiving("Frames");
    ASSERT_TRUE(r.ready);

    EXPECT_EQ(service_call(r.rt, SVC_NETDRV_GET_BUFFER, r.handle, nullptr, 0u),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(service_broadcast(r.rt, SVC_NETDRV_SEND, r.handle, nullptr),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(service_call(r.rt, SVC_NETDRV_RELEASE_BUFFERS, r.handle, nullptr),
              TARN_E_INVALID_ARGUMENTS);
    TARN_FRAME_BUFFER* untouched = reinterpret_cast<TARN_FRAME_BUFFER*>(&r.probe);
    EXPECT_EQ(service_broadcast(r.rt, SVC_NETDRV_POLL, r.handle + 1, &untouched), TARN_S_OK);
    EXPECT_EQ(untouched, reinterpret_cast<TARN_FRAME_BUFFER*>(&r.probe));

    TARN_FRAME_BUFFER* buffer = nullptr;
    ASSERT_EQ(
        service_call(r.rt, SVC_NETDRV_GET_BUFFER, r.handle, &buffer, TARN_FRAME_FLAG_END_OF_FRAME),
        TARN_S_OK);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->flags & TARN_FRAME_FLAG_END_OF_FRAME, TARN_FRAME_FLAG_END_OF_FRAME);
    fill_brd(buffer, 0x21);
    ASSERT_EQ(service_broadcast(r.rt, SVC_NETDRV_SEND, r.handle, buffer), TARN_S_OK);

    ASSERT_TRUE(r.probe.wait_for_frames(1)) << "no answer within 30 s";
    {
        std::lock_guard<std::mutex> guard(r.probe.lock);
        EXPECT_EQ(r.probe.received, std::vector<std::uint32_t>{r.handle});
        EXPECT_EQ(r.probe.indices, std::vector<std::uint8_t>{0x21});
        EXPECT_EQ(r.probe.counts, std::vector<std::uint16_t>{5})
            << "every slave of the basic segment counts";
        EXPECT_NE(r.probe.threads.front(), std::this_thread::get_id());
    }
    // The answer went to the RT thread, not to the driver's queue for polling.
    TARN_FRAME_BUFFER* polled = nullptr;
    EXPECT_EQ(service_broadcast(r.rt, SVC_NETDRV_POLL, r.handle, &polled), TARN_S_OK);
    EXPECT_EQ(polled, nullptr);
    EXPECT_TRUE(eventually([&] { return buffers_in_use(r.rt, r.handle) == r.idle; }))
        << "the answer is released after its delivery";

    // Delivery by hand: the hooks see the frame, their error stays with them.
    ASSERT_EQ(service_call(r.rt, SVC_NETDRV_GET_BUFFER, r.handle, &buffer, 0u), TARN_S_OK);
    fill_brd(buffer, 0x22);
    EXPECT_EQ(service_call(r.rt, SVC_NETDRV_DELIVER, r.handle, buffer), TARN_S_OK);
    EXPECT_EQ(r.probe.frames(), 2u);
    EXPECT_EQ(service_call(r.rt, SVC_NETDRV_RELEASE_BUFFERS, r.handle, buffer), TARN_S_OK);

    std::uint32_t output_size = 8;
    std::uint64_t time = 0;
    EXPECT_EQ(service_call(r.rt, SVC_NETDRV_CONTROL6, r.handle, TARN_PKTDRV_CONTROL_GET_TIME,
                           static_cast<const void*>(nullptr), 0u, static_cast<void*>(&time),
                           &output_size),
              TARN_S_OK);
    EXPECT_NE(time, 0u);
}

// The notes of master redundancy, counted by stand-ins of its handlers.
std::atomic<int> g_noted_frames{0};
std::atomic<int> g_noted_sends{0};

TARN_RESULT note_frame(TARN_ENV*, void*)
{
    g_noted_frames.fetch_add(1);
    return TARN_S_OK;
}

TARN_RESULT note_send(TARN_ENV*, void*)
{
    g_noted_sends.fetch_add(1);
    return TARN_S_OK;
}

// Every frame sent and every ordinary frame received is noted for master redundancy; a frame with
// a driver status or a link note, or a transmit stamp, is delivered without a note.
TEST_F(NetworkDriver, OrdinaryFramesAreNotedForMasterRedundancy)
{
    Receiving& r = open_receiving("Notes");
    ASSERT_TRUE(r.ready);
    g_noted_frames = 0;
    g_noted_sends = 0;
    ASSERT_EQ(env_implement(r.rt, SVC_REDUNDANCY_NOTE_FRAME, note_frame, nullptr), TARN_S_OK);
    ASSERT_EQ(env_implement(r.rt, SVC_REDUNDANCY_NOTE_SEND, note_send, nullptr), TARN_S_OK);

    ASSERT_EQ(send_brd(r.rt, r.handle, 0x31), TARN_S_OK);
    EXPECT_EQ(g_noted_sends.load(), 1);
    ASSERT_TRUE(r.probe.wait_for_frames(1)) << "no answer within 30 s";
    EXPECT_TRUE(eventually([] { return g_noted_frames.load() == 1; }));

    struct Case {
        std::uint32_t flags;
        int noted;
    };
    const Case cases[] = {
        {0, 1},
        {TARN_FRAME_FLAG_END_OF_FRAME | TARN_FRAME_FLAG_PREPARED, 1},
        {TARN_FRAME_FLAG_ROLE_NOTE, 1},
        {TARN_FRAME_FLAG_TX_STAMP, 0},
        {TARN_FRAME_FLAG_NOT_ANSWERED, 0},
        {TARN_FRAME_FLAG_NOT_SENT, 0},
        {TARN_FRAME_FLAG_LINK_NOTE, 0},
    };
    TARN_FRAME_BUFFER* buffer = nullptr;
    ASSERT_EQ(service_call(r.rt, SVC_NETDRV_GET_BUFFER, r.handle, &buffer, 0u), TARN_S_OK);
    fill_brd(buffer, 0x32);
    const std::uint32_t flags = buffer->flags;
    for (const Case& c : cases) {
        const int before = g_noted_frames.load();
        buffer->flags = flags | c.flags;
        EXPECT_EQ(service_call(r.rt, SVC_NETDRV_DELIVER, r.handle, buffer), TARN_S_OK);
        EXPECT_EQ(g_noted_frames.load() - before, c.noted) << std::hex << c.flags;
    }
    buffer->flags = flags;
    EXPECT_EQ(service_call(r.rt, SVC_NETDRV_RELEASE_BUFFERS, r.handle, buffer), TARN_S_OK);
    EXPECT_EQ(g_noted_sends.load(), 1) << "deliveries send nothing";
}

// One received chain of three frames: three deliveries on the RT thread, in order.
TEST_F(NetworkDriver, AChainOfThreeFramesIsDeliveredFrameByFrame)
{
    Receiving& r = open_receiving("Three");
    ASSERT_TRUE(r.ready);

    TARN_FRAME_BUFFER* frames[3] = {};
    for (std::uint8_t i = 0; i < 3; ++i) {
        ASSERT_EQ(service_call(r.rt, SVC_NETDRV_GET_BUFFER, r.handle, &frames[i],
                               TARN_FRAME_FLAG_END_OF_FRAME),
                  TARN_S_OK);
        fill_brd(frames[i], static_cast<std::uint8_t>(0x31 + i));
        if (i > 0) {
            frames[i - 1]->next = frames[i];
        }
    }
    ASSERT_EQ(service_broadcast(r.rt, SVC_NETDRV_SEND, r.handle, frames[0]), TARN_S_OK);
    ASSERT_TRUE(r.probe.wait_for_frames(3));
    {
        std::lock_guard<std::mutex> guard(r.probe.lock);
        EXPECT_EQ(r.probe.indices, (std::vector<std::uint8_t>{0x31, 0x32, 0x33}));
        EXPECT_EQ(r.probe.counts, (std::vector<std::uint16_t>{5, 5, 5}));
    }
    EXPECT_TRUE(eventually([&] { return buffers_in_use(r.rt, r.handle) == r.idle; }));
}

// While the RT thread is busy, more chains arrive than there are receive entries: 256 wait for
// it, every later one is refused and goes back to the driver at once. When the RT thread is free
// again, the 256 are delivered and released, and not one buffer stays out of the pool.
// A driver that keeps its receive threads: the chains come through the receive callback and the
// master's 256 receive entries.
class NetworkDriverWithReceiveThreads : public NetworkDriver {
protected:
    std::string library_keys() const override
    {
        return "tarnnetdrv.drvconfigstr=DrvReceiveEvent=0\n";
    }
};

TEST_F(NetworkDriverWithReceiveThreads, ABurstBeyondTheReceiveEntriesLeaksNoDriverBuffer)
{
    Receiving& r = open_receiving("Burst");
    ASSERT_TRUE(r.ready);
    ASSERT_EQ(env_implement(r.rt, SVC_TEST_HOLD_RT, hold_rt_task, nullptr), TARN_S_OK);
    void* binding = nullptr;
    ASSERT_EQ(service_call(r.rt, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_NETDRV, &binding),
              TARN_S_OK);
    auto counters = [&] {
        TARN_PKTDRV_COUNTERS counted{};
        pktdrv_get_adapter_counters(static_cast<TARN_PKTDRV*>(binding), r.handle, &counted);
        return counted;
    };

    constexpr std::uint32_t kBurst = TARN_NETDRV_RX_ENTRIES + 44;
    Hold hold;
    ASSERT_EQ(service_call(r.master, SVC_TASK_POST, &kHoldRt,
                           reinterpret_cast<std::uintptr_t>(&hold), TARN_EXECUTOR_RT),
              TARN_S_OK);
    ASSERT_TRUE(eventually([&] { return hold.holding.load(); }));
    for (std::uint32_t i = 0; i < kBurst; ++i) {
        ASSERT_EQ(send_brd(r.rt, r.handle, static_cast<std::uint8_t>(i)), TARN_S_OK) << i;
    }
    const bool all_arrived = eventually([&] { return counters().frames_received == kBurst; });
    const TARN_PKTDRV_COUNTERS burst = counters();
    const std::size_t seen_while_held = r.probe.frames();
    hold.released = true;
    ASSERT_TRUE(all_arrived) << burst.frames_received << " of " << kBurst << " chains arrived";
    EXPECT_EQ(burst.receive_errors, kBurst - TARN_NETDRV_RX_ENTRIES);
    EXPECT_EQ(seen_while_held, 0u) << "nothing reaches the hooks while the RT thread is held";

    ASSERT_TRUE(r.probe.wait_for_frames(TARN_NETDRV_RX_ENTRIES));
    EXPECT_TRUE(eventually([&] { return buffers_in_use(r.rt, r.handle) == r.idle; }))
        << buffers_in_use(r.rt, r.handle) - r.idle << " driver buffers leaked";
    EXPECT_EQ(r.probe.frames(), TARN_NETDRV_RX_ENTRIES);
    {
        std::lock_guard<std::mutex> guard(r.probe.lock);
        for (std::uint32_t i = 0; i < TARN_NETDRV_RX_ENTRIES; ++i) {
            EXPECT_EQ(r.probe.indices[i], static_cast<std::uint8_t>(i)) << "in the order received";
        }
    }

    // The entries are all back: a burst after the first is handed on whole.
    for (std::uint8_t i = 0; i < 10; ++i) {
        ASSERT_EQ(send_brd(r.rt, r.handle, i), TARN_S_OK);
    }
    ASSERT_TRUE(r.probe.wait_for_frames(TARN_NETDRV_RX_ENTRIES + 10));
    EXPECT_EQ(counters().receive_errors, kBurst - TARN_NETDRV_RX_ENTRIES);
}

// Where the driver offers a receive descriptor, the RT executor waits for the frames itself: a
// burst beyond the receive entries, while the RT thread is held, waits in the driver and reaches
// the hooks whole and in order, without a receive thread and without a receive error.
TEST_F(NetworkDriver, TheRtExecutorReceivesABurstItselfWhole)
{
    Receiving& r = open_receiving("Watched");
    ASSERT_TRUE(r.ready);
    ASSERT_EQ(env_implement(r.rt, SVC_TEST_HOLD_RT, hold_rt_task, nullptr), TARN_S_OK);
    void* binding = nullptr;
    ASSERT_EQ(service_call(r.rt, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_NETDRV, &binding),
              TARN_S_OK);
    constexpr std::uint32_t kBurst = TARN_NETDRV_RX_ENTRIES + 44;
    Hold hold;
    ASSERT_EQ(service_call(r.master, SVC_TASK_POST, &kHoldRt,
                           reinterpret_cast<std::uintptr_t>(&hold), TARN_EXECUTOR_RT),
              TARN_S_OK);
    ASSERT_TRUE(eventually([&] { return hold.holding.load(); }));
    for (std::uint32_t i = 0; i < kBurst; ++i) {
        ASSERT_EQ(send_brd(r.rt, r.handle, static_cast<std::uint8_t>(i)), TARN_S_OK) << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(r.probe.frames(), 0u) << "nothing reaches the hooks while the RT thread is held";
    hold.released = true;
    ASSERT_TRUE(r.probe.wait_for_frames(kBurst));
    EXPECT_EQ(r.probe.frames(), kBurst);
    {
        std::lock_guard<std::mutex> guard(r.probe.lock);
        for (std::uint32_t i = 0; i < kBurst; ++i) {
            EXPECT_EQ(r.probe.indices[i], static_cast<std::uint8_t>(i)) << "in the order received";
        }
    }
    EXPECT_TRUE(eventually([&] { return buffers_in_use(r.rt, r.handle) == r.idle; }))
        << buffers_in_use(r.rt, r.handle) - r.idle << " driver buffers leaked";
    TARN_PKTDRV_COUNTERS counted{};
    pktdrv_get_adapter_counters(static_cast<TARN_PKTDRV*>(binding), r.handle, &counted);
    EXPECT_EQ(counted.receive_errors, 0u);
}

// Masters freed while their answers still arrive: the callbacks stop before the executors do,
// what arrives later goes back to the driver, and the driver's pool is whole again.
TEST_F(NetworkDriver, AMasterFreedWhileFramesArriveLeavesNothingBehind)
{
    RtProbe probe;
    TARN_ENV* keeper_rt = nullptr;
    TARN_ENV* keeper = create_probed_master("Keeper", &probe, &keeper_rt);
    ASSERT_NE(keeper_rt, nullptr);
    const std::string kept = segments_.add("kept.xml");
    std::uint32_t kept_handle = 0;
    ASSERT_EQ(service_call(keeper, SVC_NETDRV_OPEN_ADAPTER, kept.c_str(), &kept_handle), TARN_S_OK);
    const std::uint64_t idle = buffers_in_use(keeper_rt, kept_handle);

    const std::string name = segments_.add("basic.xml");
    for (int round = 0; round < 5; ++round) {
        TARN_ENV* rt = nullptr;
        TARN_ENV* master = create_probed_master("Freed", &probe, &rt);
        ASSERT_NE(rt, nullptr);
        std::uint32_t handle = 0;
        ASSERT_EQ(service_call(master, SVC_NETDRV_OPEN_ADAPTER, name.c_str(), &handle), TARN_S_OK);
        for (std::uint32_t i = 0; i < 400; ++i) {
            ASSERT_EQ(send_brd(rt, handle, static_cast<std::uint8_t>(i)), TARN_S_OK);
        }
        free_master(master);
    }
    EXPECT_TRUE(eventually([&] { return buffers_in_use(keeper_rt, kept_handle) == idle; }))
        << buffers_in_use(keeper_rt, kept_handle) - idle << " driver buffers out of the pool";
}

// The module's two message texts, from the root and from a master; other codes are left alone.
TEST_F(NetworkDriver, MessageTexts)
{
    struct Case {
        TARN_EVENT event;
        const char* text;
    };
    const Case cases[] = {
        {{0x400F0001, 0xABCD, 2, 300},
         "Max received task updated: driver 0x0000ABCD, channel 2, new max value 300"},
        {{0x100F0002, 0x8001, 0, 0}, "Timer creation for secondary mode failed: error 0x8001"},
        {{0x400F0003, 1, 2, 3}, ""},
        {{0x10100002, 1, 2, 3}, ""},
    };
    TARN_ENV* master = create_master("Texts");
    for (TARN_ENV* env : {root_, master}) {
        for (const Case& c : cases) {
            char buffer[128] = {};
            std::uint32_t length = 0;
            EXPECT_EQ(service_call_or_chain(env, SVC_EVENTHANDLER_FORMAT_MESSAGE, &c.event, buffer,
                                            static_cast<std::uint32_t>(sizeof(buffer)), &length),
                      TARN_S_OK);
            EXPECT_STREQ(buffer, c.text) << std::hex << c.event.code;
            EXPECT_EQ(length, std::strlen(c.text)) << std::hex << c.event.code;
        }
    }
}

} // namespace

// The polled platform: no executor threads, so a master lives on the application's context and
// every task runs inside TarnMasterContextProcessTasks. Its adapters are opened without a receive
// callback; the answers wait in the driver until the RT side polls them.
class PolledNetworkDriver : public NetworkDriver {
protected:
    void SetUp() override
    {
        ini_ = std::make_unique<tarn_test::IniFile>(
            tarn_test::library_section(resource_manager_.endpoint(), "threads.count=0\n"));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(library_get_default_env(&root_), TARN_S_OK);
        ASSERT_EQ(TarnSyncQueueCreate(150, &queue_), TARN_S_OK);
        ASSERT_EQ(TarnMasterContextCreate(TARN_CONTEXT_KIND_POLLED, &context_), TARN_S_OK);
        ASSERT_EQ(TarnMasterContextInitialize(context_), TARN_S_OK);
    }
    void TearDown() override
    {
        if (master_ != 0) {
            destroy_master();
        }
        if (context_ != 0) {
            EXPECT_EQ(TarnMasterContextDestroy(context_), TARN_S_OK);
        }
        if (queue_ != 0) {
            TarnSyncQueueDestroy(queue_);
        }
        NetworkDriver::TearDown();
    }

    // A polled master whose RT environment carries the probe's frame-received hook.
    TARN_ENV* create_polled_probed(const char* name, RtProbe* probe, TARN_ENV** rt)
    {
        return create_probed(probe, rt, [&]() -> TARN_ENV* {
            EXPECT_EQ(tarn_test::create_polled(context_, name, queue_, &master_), TARN_S_OK);
            void* object = nullptr;
            EXPECT_EQ(
                service_call(root_, SVC_HANDLE_LOOKUP, master_, TARN_HANDLE_KIND_MASTER, &object),
                TARN_S_OK);
            return static_cast<TARN_ENV*>(object);
        });
    }

    // The teardown waits in the queue until the application runs it.
    void destroy_master()
    {
        ASSERT_EQ(TarnMasterDestroyMaster(master_, queue_), TARN_S_PENDING);
        master_ = 0;
        tarn_test::process_all(context_, queue_);
    }

    TARN_HANDLE queue_ = 0;
    TARN_HANDLE context_ = 0;
    TARN_HANDLE master_ = 0;
};

// A frame sent from the RT side is answered by the simulated segment and waits in the driver:
// no receive task delivers it, however long the context runs, until the RT side polls it. After
// the release the driver's pool is whole, and freeing the master gives the claim and the resource
// manager's channel back.
TEST_F(PolledNetworkDriver, TheAnswerWaitsForThePollAndTheMasterGoesCleanly)
{
    RtProbe probe;
    TARN_ENV* rt = nullptr;
    TARN_ENV* master = create_polled_probed("PolledFrames", &probe, &rt);
    ASSERT_NE(master, nullptr);
    ASSERT_NE(rt, nullptr);
    const std::string adapter = segments_.add("basic.xml");
    std::uint32_t handle = 0;
    ASSERT_EQ(service_call(master, SVC_NETDRV_OPEN_ADAPTER, adapter.c_str(), &handle), TARN_S_OK);
    const std::uint64_t idle = buffers_in_use(rt, handle);

    std::size_t delivered = 0; // by hand, below
    for (const std::uint8_t index : {std::uint8_t{0x31}, std::uint8_t{0x32}}) {
        ASSERT_EQ(send_brd(rt, handle, index), TARN_S_OK);
        TARN_FRAME_BUFFER* answer = nullptr;
        ASSERT_TRUE(eventually([&] {
            tarn_test::process_all(context_, queue_);
            EXPECT_EQ(service_broadcast(rt, SVC_NETDRV_POLL, handle, &answer), TARN_S_OK);
            return answer != nullptr;
        })) << "no answer within 30 s";
        EXPECT_EQ(probe.frames(), delivered) << "nothing is delivered without the receive path";
        ASSERT_GE(answer->length, tarn::base::FRAME_HEADER_SIZE + kDatagram);
        const std::uint8_t* datagram = answer->data + tarn::base::FRAME_HEADER_SIZE;
        EXPECT_EQ(datagram[1], index);
        EXPECT_EQ(tarn::base::load_u16(datagram + tarn::base::DATAGRAM_HEADER_SIZE + kData), 5)
            << "every slave of the basic segment counts";
        // A polled frame reaches the hooks only when its poller hands it on.
        EXPECT_EQ(service_call(rt, SVC_NETDRV_DELIVER, handle, answer), TARN_S_OK);
        EXPECT_EQ(probe.frames(), ++delivered);
        EXPECT_EQ(service_call(rt, SVC_NETDRV_RELEASE_BUFFERS, handle, answer), TARN_S_OK);
        EXPECT_EQ(buffers_in_use(rt, handle), idle) << "the answer went back to the driver";
    }
    {
        std::lock_guard<std::mutex> guard(probe.lock);
        EXPECT_EQ(probe.indices, (std::vector<std::uint8_t>{0x31, 0x32}));
        // Delivered in this thread: the polled platform has no RT thread of its own.
        for (const std::thread::id thread : probe.threads) {
            EXPECT_EQ(thread, std::this_thread::get_id());
        }
    }

    destroy_master();
    TARN_HANDLE found = 0;
    EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName("PolledFrames", &found),
              TARN_E_MASTER_NAME_NOT_FOUND);
    EXPECT_EQ(resource_manager_.channel_count(), 0u);
    const std::string claim = "NIC:" + adapter;
    EXPECT_EQ(nic_requests(), (std::vector<std::string>{"claim " + claim, "release " + claim}));
}
