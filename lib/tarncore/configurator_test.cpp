// The configurator on the whole library: loads from strings, files and configurator objects, the
// cached ENI and the project file, the master status bits of a load and its failures. The
// master's status comes from a stand-in that the test sets, so that the bits a load needs
// (connected, cyclic operation stopped) and the bits it changes are the test's to see.
#include "core/handles/library.h"
#include "core/memory/heap.h"
#include "core/registrar/lifecycle_services.h"
#include "lib/tarncore/configurator_test_support.h"
#include "master/configurator/configurator.h"
#include "master/configurator/configurator_services.h"
#include "master/instance/master.h"
#include "master/lock/master_lock.h"
#include "master/status/masterstatus_services.h"
#include "process/delivery/pidelivery_services.h"
#include "resmgr/server.h"
#include "slaves/segmentscanner/segmentscanner_services.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/eventhandler.h"
#include "runtime/tasks/master_hooks_services.h"
#include "tarn/tarn.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t kReady = TARN_MASTERSTATUS_CONNECTED | TARN_MASTERSTATUS_CYCLIC_STOPPED;
constexpr std::uint8_t kHeadPriority = 250;

struct StatusChange {
    std::uint32_t bits;
    std::uint32_t mask;
    bool operator==(const StatusChange&) const = default;
};

// The stand-in master status and what the test observes of the master.
struct Observer {
    std::mutex mutex;
    TARN_ENV* master = nullptr;
    std::uint32_t status = kReady;
    std::vector<StatusChange> changes;
    std::vector<TARN_EVENT> events;
    int config_loads = 0;
};

Observer* g_observer = nullptr;

// Refusals on the work executor, where the segment scanner drops a client whose close found no
// room: its notification (while armed) and the next detaches of the clients it drops (their
// count). The detaches of the close jobs are refused apart (their count): the forced variables'
// two come first when a configuration goes.
std::atomic<bool> g_refuse_drop_notification{false};
std::atomic<int> g_refuse_detaches{0};
std::atomic<int> g_refuse_close_detaches{0};
std::mutex g_drops_mutex;
std::vector<TARN_PI_CLIENT*> g_dropped_clients; // whose notification the drop set

bool is_dropped(TARN_PI_CLIENT* client)
{
    const std::lock_guard<std::mutex> lock(g_drops_mutex);
    return std::find(g_dropped_clients.begin(), g_dropped_clients.end(), client) !=
           g_dropped_clients.end();
}

// Takes one of the refusals the counter holds; false when none is left.
bool take_refusal(std::atomic<int>& refusals)
{
    int left = refusals.load();
    while (left > 0 && !refusals.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

TARN_RESULT refuse_notification(TARN_ENV* env, void*, TARN_PI_CLIENT* client,
                                const TARN_TASK_DESC* desc, std::uintptr_t argument)
{
    if (desc != nullptr && desc->service == SVC_SEGMENTSCANNER_DROP_CLIENT.id) {
        if (g_refuse_drop_notification.load()) {
            return TARN_E_NO_MEMORY;
        }
        const std::lock_guard<std::mutex> lock(g_drops_mutex);
        g_dropped_clients.push_back(client);
    }
    const TARN_SERVICE_SLOT* next =
        env->slots[env_slot_number(SVC_PI_CLIENT_SET_NOTIFICATION.id)].next;
    using Handler = decltype(SVC_PI_CLIENT_SET_NOTIFICATION)::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, client, desc, argument);
}

TARN_RESULT refuse_detach(TARN_ENV* env, void*, TARN_PI_CLIENT* client)
{
    if (take_refusal(is_dropped(client) ? g_refuse_detaches : g_refuse_close_detaches)) {
        return TARN_E_NO_MEMORY;
    }
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(SVC_PI_CLIENT_DETACH.id)].next;
    using Handler = decltype(SVC_PI_CLIENT_DETACH)::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, client);
}

TARN_RESULT observe_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t mask,
                             std::uint32_t)
{
    if ((mask & TARN_EXECUTOR_WORK) == 0) {
        return TARN_S_OK;
    }
    env_register_handler(executor, SVC_PI_CLIENT_SET_NOTIFICATION, refuse_notification, nullptr,
                         kHeadPriority);
    return env_register_handler(executor, SVC_PI_CLIENT_DETACH, refuse_detach, nullptr,
                                kHeadPriority);
}

TARN_RESULT observe_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    g_observer->master = master;
    return env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, observe_executor,
                                nullptr, 50);
}

TARN_RESULT stand_in_peek(TARN_ENV*, void*, std::uint32_t* status, TARN_RESULT* result)
{
    if (status == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *status = g_observer->status;
    if (result != nullptr) {
        *result = TARN_S_OK;
    }
    return TARN_S_OK;
}

TARN_RESULT stand_in_set(TARN_ENV*, void*, std::uint32_t bits, std::uint32_t mask, TARN_RESULT,
                         TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    g_observer->status = (g_observer->status & ~mask) | (bits & mask);
    g_observer->changes.push_back({bits, mask});
    return TARN_S_OK;
}

TARN_RESULT observe_raise(TARN_ENV*, void*, TARN_EVENT_CODE code, std::uint32_t p1,
                          std::uint32_t p2, std::uint32_t p3)
{
    const std::lock_guard<std::mutex> lock(g_observer->mutex);
    if (((code >> 16) & 0x7FFu) == TARN_MODULE_CONFIGURATOR) {
        g_observer->events.push_back({code, p1, p2, p3});
    }
    return TARN_S_OK;
}

TARN_RESULT observe_config_load(TARN_ENV*, void*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    ++g_observer->config_loads;
    return TARN_S_OK;
}

// A handler on top of whatever the slot holds: declared first when nobody declared it.
template <typename Descriptor>
void install_on_top(TARN_ENV* env, Descriptor descriptor, typename Descriptor::Handler handler)
{
    std::uint8_t is_free = 1;
    env_service_is_free(env, Descriptor::id, &is_free);
    env_declare_service(env, Descriptor::id);
    ASSERT_EQ(env_register_handler(env, descriptor, handler, nullptr, kHeadPriority), TARN_S_OK);
}

std::string fixture_path(const char* name)
{
    return std::string(TARN_EXAMPLES_DIR) + "/eni/" + name;
}

class Configurator : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_observer = &observer_;
        static int counter = 0;
        base_ = ::testing::TempDir() + "tarn_cfg_" + std::to_string(::getpid()) + "_" +
                std::to_string(counter++);
        ::mkdir(base_.c_str(), 0700);
        ini_path_ = base_ + ".ini";
    }

    void TearDown() override
    {
        {
            const std::lock_guard<std::mutex> lock(g_drops_mutex);
            g_dropped_clients.clear();
        }
        if (master_ != 0) {
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        TarnVoveDestroy();
        std::remove(ini_path_.c_str());
        std::remove(cached_path().c_str());
        std::remove(project_path().c_str());
        ::rmdir(base_.c_str());
        g_observer = nullptr;
    }

    // The library with the folder given to the masters ("DefaultFolder"), and one master.
    void start(const std::string& folder)
    {
        std::ofstream(ini_path_) << "[QORMaster]\nResourceManager.Location="
                                 << resource_manager_.endpoint() << "\nDefaultFolder=" << folder
                                 << "\n";
        ASSERT_EQ(TarnVoveInit(ini_path_.c_str()), TARN_S_OK);
        ASSERT_EQ(env_register_handler(library_root_env(), SVC_CREATOR_ON_ENV_CREATED,
                                       observe_env_created, nullptr, 100),
                  TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("Cfg", &master_), TARN_S_OK);
        TARN_ENV* env = observer_.master;
        ASSERT_NE(env, nullptr);
        install_on_top(env, SVC_MASTERSTATUS_PEEK, stand_in_peek);
        install_on_top(env, SVC_MASTERSTATUS_SET, stand_in_set);
        install_on_top(env, SVC_EVENTHANDLER_RAISE, observe_raise);
        ASSERT_EQ(env_register_handler(env, SVC_MASTER_EVT_CONFIG_LOAD, observe_config_load,
                                       nullptr, kHeadPriority),
                  TARN_S_OK);
    }

    void start() { start(base_); }

    std::string cached_path() const { return base_ + "/cfgmqor.xml"; }
    std::string project_path() const { return base_ + "/prjmqor.xml"; }

    // The master name the ENI gave the master, or "" when it has none.
    std::string config_name()
    {
        char name[64] = {};
        std::uint32_t size = sizeof(name);
        return service_call(observer_.master, SVC_MASTER_GET_CONFIG_NAME, name, &size) == TARN_S_OK
                   ? std::string(name)
                   : std::string();
    }

    // The cached ENI in chunks of the size, as TarnDownloadConfigAsString hands it out.
    TARN_RESULT download(std::uint32_t chunk, std::string* out, std::vector<std::uint32_t>* sizes)
    {
        std::vector<char> buffer(chunk);
        std::uint32_t offset = 0;
        for (int call = 0; call < 1 << 22; ++call) {
            std::uint32_t size = chunk;
            std::uint8_t end = 0xFF;
            const TARN_RESULT result =
                TarnDownloadConfigAsString(master_, buffer.data(), &size, offset, &end);
            if (result != TARN_S_OK) {
                return result;
            }
            if (sizes != nullptr) {
                sizes->push_back(size);
            }
            EXPECT_EQ(end, size == 0 ? 1 : 0);
            if (end != 0) {
                return TARN_S_OK;
            }
            out->append(buffer.data(), size);
            offset += size;
        }
        return TARN_E_GENERAL;
    }

    // Loads the text in portions of the size (the whole text when 0) and a final empty call.
    TARN_RESULT load_in_portions(const std::string& text, std::size_t portion)
    {
        if (portion == 0) {
            portion = text.size();
        }
        std::uint32_t identifier = 0xFFFF;
        std::uint32_t first = 0;
        for (std::size_t at = 0; at < text.size(); at += portion) {
            const std::size_t n = std::min(portion, text.size() - at);
            const TARN_RESULT result =
                TarnLoadConfigFromString(master_, text.data() + at, static_cast<std::uint32_t>(n),
                                         0, at == 0 ? &first : &identifier);
            if (at == 0) {
                identifier = first;
            }
            if (result != TARN_S_OK) {
                return result;
            }
        }
        return TarnLoadConfigFromString(master_, nullptr, 0, 1, &identifier);
    }

    std::vector<std::uint32_t> event_codes()
    {
        std::vector<std::uint32_t> codes;
        for (const TARN_EVENT& event : observer_.events) {
            codes.push_back(event.code);
        }
        return codes;
    }

    Observer observer_;
    tarn::resmgr::Server resource_manager_;
    std::string base_;
    std::string ini_path_;
    TARN_HANDLE master_ = 0;
};

// ---------------------------------------------------------------------------------------------
// String loads

TEST_F(Configurator, OneCallLoadsTheEniRaisesItsEventsAndKeepsItByteExact)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string eni = tarn_test::read_file(fixture_path("basic.xml"));
    ASSERT_FALSE(eni.empty());
    std::uint32_t identifier = 0xABCD;
    ASSERT_EQ(TarnLoadConfigFromString(master_, eni.data(), static_cast<std::uint32_t>(eni.size()),
                                       1, &identifier),
              TARN_S_OK);
    EXPECT_EQ(identifier, 0u);
    EXPECT_EQ(config_name(), "basic");
    EXPECT_EQ(observer_.config_loads, 1);
    const std::vector<std::uint32_t> expected = {
        TARN_CONFIGURATOR_EVENT_START, TARN_CONFIGURATOR_EVENT_START,
        TARN_CONFIGURATOR_EVENT_PORTION, TARN_CONFIGURATOR_EVENT_POST_PROCESSING,
        TARN_CONFIGURATOR_EVENT_DONE};
    EXPECT_EQ(event_codes(), expected);
    ASSERT_GE(observer_.events.size(), 3u);
    EXPECT_EQ(observer_.events[2].p1, eni.size());
    // Attach marks the load, a successful detach the configuration.
    const std::vector<StatusChange> changes = {{0x80, 0x180}, {0x100, 0x180}};
    EXPECT_EQ(observer_.changes, changes);
    EXPECT_EQ(tarn_test::read_file(cached_path()), eni);
}

// The master status module itself keeps the bits a load changes; only the bits a load reads
// (connected, stopped), which nothing here sets, come from the stand-in.
TEST_F(Configurator, TheMasterStatusModuleKeepsTheBitsOfALoad)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(env_unregister_handler(observer_.master, SVC_MASTERSTATUS_SET, stand_in_set, nullptr),
              TARN_S_OK);
    const auto load_bits = [&] {
        std::uint32_t status = 0;
        TARN_RESULT stored = 0;
        EXPECT_EQ(service_call(observer_.master, SVC_MASTERSTATUS_GET, &status, &stored),
                  TARN_S_OK);
        return status & 0x180u;
    };
    EXPECT_EQ(load_bits(), 0u);
    const std::string eni = tarn_test::generated_eni("Status", 2);
    ASSERT_EQ(load_in_portions(eni, 0), TARN_S_OK);
    EXPECT_EQ(load_bits(), 0x100u);
    EXPECT_EQ(load_in_portions("<Wrong/>", 0), TARN_E_XML_CONTENT);
    EXPECT_EQ(load_bits(), 0u);
    ASSERT_EQ(load_in_portions(eni, 3), TARN_S_OK);
    EXPECT_EQ(load_bits(), 0x100u);
}

// Every example segment has its configuration, and each loads with its own master name.
TEST_F(Configurator, EveryExampleSegmentHasAnEniThatLoads)
{
    ASSERT_NO_FATAL_FAILURE(start());
    for (const char* name : {"basic", "junction", "ring"}) {
        const std::string path = fixture_path((std::string(name) + ".xml").c_str());
        EXPECT_EQ(TarnLoadConfigFromFileA(master_, path.c_str()), TARN_S_OK) << name;
        EXPECT_EQ(config_name(), name);
        EXPECT_EQ(tarn_test::read_file(cached_path()), tarn_test::read_file(path)) << name;
    }
}

struct SplitCase {
    const char* name;
    std::size_t portion; // 0: the whole text in one portion
};

class ConfiguratorSplit : public Configurator, public ::testing::WithParamInterface<SplitCase> {};

// However the text is cut, the master reads the same configuration and caches the same bytes.
TEST_P(ConfiguratorSplit, AnySplitGivesTheSameStateAndCache)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string eni = tarn_test::read_file(fixture_path("junction.xml"));
    ASSERT_EQ(load_in_portions(eni, GetParam().portion), TARN_S_OK);
    EXPECT_EQ(config_name(), "junction");
    EXPECT_EQ(observer_.config_loads, 1);
    EXPECT_EQ(tarn_test::read_file(cached_path()), eni);
    const std::vector<StatusChange> changes = {{0x80, 0x180}, {0x100, 0x180}};
    EXPECT_EQ(observer_.changes, changes);
    std::size_t portions = 0;
    for (const TARN_EVENT& event : observer_.events) {
        portions += event.code == TARN_CONFIGURATOR_EVENT_PORTION ? 1 : 0;
    }
    const std::size_t step = GetParam().portion == 0 ? eni.size() : GetParam().portion;
    EXPECT_EQ(portions, (eni.size() + step - 1) / step);
}

INSTANTIATE_TEST_SUITE_P(Portions, ConfiguratorSplit,
                         ::testing::Values(SplitCase{"One", 1}, SplitCase{"Seven", 7},
                                           SplitCase{"Below512", 511}, SplitCase{"At512", 512},
                                           SplitCase{"Above512", 513}, SplitCase{"Whole", 0}),
                         [](const auto& c) { return std::string(c.param.name); });

// After portions of one to eight bytes Expat may still hold back the root's end tag: only the end
// of the load, which tells it that nothing follows, brings it out.
class ConfiguratorSmallPortions : public Configurator,
                                  public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ConfiguratorSmallPortions, TheRootEndsWithTheLoad)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string eni = tarn_test::generated_eni("Small", 1);
    ASSERT_EQ(load_in_portions(eni, GetParam()), TARN_S_OK);
    EXPECT_EQ(config_name(), "Small");
    EXPECT_EQ(observer_.config_loads, 1);
    EXPECT_EQ(observer_.status & 0x180u, 0x100u);
}

INSTANTIATE_TEST_SUITE_P(Bytes, ConfiguratorSmallPortions, ::testing::Range<std::size_t>(1, 9));

// The document ends with the root's end tag, and the text is cut inside that tag at each of its
// places, what follows the cut cut once more in two: the tag is whole only with the last, short
// portion. The last portion comes with the final flag, or alone before an empty final call.
TEST_F(Configurator, ACutInsideTheRootsEndTagEndsTheDocument)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string eni = tarn_test::generated_eni("Cut", 1);
    eni.pop_back();
    const std::string tag = "</EtherCATConfig>";
    ASSERT_EQ(eni.compare(eni.size() - tag.size(), tag.size(), tag), 0);
    for (std::size_t into = 1; into < tag.size(); ++into) {
        for (const std::uint8_t last_is_final : {std::uint8_t{1}, std::uint8_t{0}}) {
            const std::size_t cut = eni.size() - tag.size() + into;
            const std::size_t second = cut + (eni.size() - cut) / 2;
            std::vector<std::string> portions = {eni.substr(0, cut)};
            if (second > cut) {
                portions.push_back(eni.substr(cut, second - cut));
            }
            portions.push_back(eni.substr(second));
            std::uint32_t identifier = 0;
            TARN_RESULT result = TARN_S_OK;
            for (std::size_t i = 0; i < portions.size() && result == TARN_S_OK; ++i) {
                const bool last = i + 1 == portions.size();
                result = TarnLoadConfigFromString(
                    master_, portions[i].data(), static_cast<std::uint32_t>(portions[i].size()),
                    last ? last_is_final : std::uint8_t{0}, &identifier);
            }
            if (last_is_final == 0 && result == TARN_S_OK) {
                result = TarnLoadConfigFromString(master_, nullptr, 0, 1, &identifier);
            }
            ASSERT_EQ(result, TARN_S_OK) << into << " bytes into the tag";
            EXPECT_EQ(config_name(), "Cut");
        }
    }
    EXPECT_EQ(tarn_test::read_file(cached_path()), eni);
}

struct BadDocument {
    const char* name;
    std::string text;
};

class ConfiguratorBadDocument : public Configurator,
                                public ::testing::WithParamInterface<BadDocument> {};

// A document that is no complete ENI loads nothing: 0x8006, the master unconfigured, and the
// modules never asked to build a configuration unless the document was complete XML.
TEST_P(ConfiguratorBadDocument, EndsWith8006AndLeavesTheMasterUnconfigured)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string good = tarn_test::read_file(fixture_path("basic.xml"));
    ASSERT_EQ(load_in_portions(good, 0), TARN_S_OK);
    ASSERT_EQ(config_name(), "basic");
    observer_.changes.clear();
    const int loads_before = observer_.config_loads;

    const std::string& text = GetParam().text;
    EXPECT_EQ(load_in_portions(text, 100), TARN_E_XML_CONTENT);
    // The previous configuration was dropped at the attach.
    EXPECT_NE(config_name(), "basic");
    const std::vector<StatusChange> changes = {{0x80, 0x180}, {0, 0x180}};
    EXPECT_EQ(observer_.changes, changes);
    EXPECT_EQ(observer_.status & 0x180u, 0u);
    std::string downloaded;
    EXPECT_EQ(download(512, &downloaded, nullptr), TARN_E_NOT_CONFIGURED);
    // Whatever reached the master is cached, up to the portion that failed.
    const std::string cached = tarn_test::read_file(cached_path());
    EXPECT_FALSE(cached.empty());
    EXPECT_EQ(text.compare(0, cached.size(), cached), 0);
    const bool missing_name = std::string(GetParam().name) == "NoMasterName";
    EXPECT_EQ(observer_.config_loads - loads_before, missing_name ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ConfiguratorBadDocument,
    ::testing::Values(
        BadDocument{"WrongRoot", "<Config><Master><Info><Name>x</Name></Info></Master></Config>"},
        BadDocument{"RootInsideAnother",
                    "<Outer><EtherCATConfig><Config><Master><Info><Name>x</Name></Info></Master>"
                    "</Config></EtherCATConfig></Outer>"},
        BadDocument{"NeverEnds", "<EtherCATConfig><Config><Master><Info><Name>x</Name></Info>"},
        BadDocument{"Malformed", "<EtherCATConfig><Config></Master></EtherCATConfig>"},
        BadDocument{"NoMasterName",
                    [] {
                        std::string eni = tarn_test::generated_eni("", 3);
                        return eni.erase(eni.find("<Name></Name>"), 13);
                    }()}),
    [](const auto& c) { return std::string(c.param.name); });

// The third of five portions does not parse: the first three stay in the cache.
TEST_F(Configurator, APortionThatFailsEndsTheLoadAndTheCacheKeepsWhatArrived)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::vector<std::string> portions = {"<EtherCATConfig><Config>", "<Master><Info>",
                                               "</Oops>", "<Name>x</Name>", "</EtherCATConfig>"};
    std::uint32_t identifier = 0;
    TARN_RESULT result = TARN_S_OK;
    for (const std::string& portion : portions) {
        result = TarnLoadConfigFromString(
            master_, portion.data(), static_cast<std::uint32_t>(portion.size()), 0, &identifier);
        if (result != TARN_S_OK) {
            break;
        }
    }
    EXPECT_EQ(result, TARN_E_XML_CONTENT);
    EXPECT_EQ(tarn_test::read_file(cached_path()), portions[0] + portions[1] + portions[2]);
    // The failed load has ended: a new one starts afresh.
    const std::string eni = tarn_test::generated_eni("Again", 2);
    EXPECT_EQ(load_in_portions(eni, 0), TARN_S_OK);
    EXPECT_EQ(config_name(), "Again");
    EXPECT_EQ(tarn_test::read_file(cached_path()), eni);
}

TEST_F(Configurator, StringLoadArgumentsAndMasterStatus)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string eni = tarn_test::generated_eni("Args", 2);
    const auto half = static_cast<std::uint32_t>(eni.size() / 2);
    std::uint32_t identifier = 0;
    // A call of another load while one runs: refused, the running load goes on.
    ASSERT_EQ(TarnLoadConfigFromString(master_, eni.data(), half, 0, &identifier), TARN_S_OK);
    std::uint32_t other = 5;
    EXPECT_EQ(TarnLoadConfigFromString(master_, eni.data(), 4, 0, &other),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnLoadConfigFromString(master_, eni.data() + half,
                                       static_cast<std::uint32_t>(eni.size()) - half, 1,
                                       &identifier),
              TARN_S_OK);
    EXPECT_EQ(config_name(), "Args");

    // Ending without a running load.
    EXPECT_EQ(TarnLoadConfigFromString(master_, nullptr, 0, 1, nullptr), TARN_E_INVALID_POINTER);
    // A non-final empty call ends the load that it began.
    identifier = 0;
    EXPECT_EQ(TarnLoadConfigFromString(master_, eni.data(), 0, 0, &identifier),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(config_name(), "");

    // Cyclic operation running, and a master that is not connected.
    observer_.status = kReady | TARN_MASTERSTATUS_CYCLIC_RUNNING;
    identifier = 0;
    EXPECT_EQ(TarnLoadConfigFromString(master_, eni.data(), half, 0, &identifier),
              TARN_E_ALREADY_STARTED);
    observer_.status = kReady;
    ASSERT_EQ(TarnLoadConfigFromString(master_, eni.data(), half, 0, &identifier), TARN_S_OK);
    observer_.status = TARN_MASTERSTATUS_CYCLIC_STOPPED;
    std::uint32_t stranger = 3;
    EXPECT_EQ(TarnLoadConfigFromString(master_, eni.data(), 1, 0, &stranger), TARN_E_NOT_CONNECTED);
    // The load's own caller ends it.
    EXPECT_EQ(TarnLoadConfigFromString(master_, eni.data(), 1, 0, &identifier),
              TARN_E_NOT_CONNECTED);
    observer_.status = kReady;
    EXPECT_EQ(TarnLoadConfigFromString(master_, nullptr, 0, 1, nullptr), TARN_E_INVALID_POINTER);
}

// Each string load has an identifier of its own, never 0, while it goes on, and the caller holds
// 0 again once it has ended: a second caller that passes 0 (a new load) while one runs is
// refused, and the running load goes on. "Load configuration: start" comes once per load, with its
// first portion, however many portions follow.
TEST_F(Configurator, EachStringLoadHasAnIdentifierOfItsOwn)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string eni = tarn_test::generated_eni("Own", 2);
    const auto third = static_cast<std::uint32_t>(eni.size() / 3);
    std::uint32_t identifier = 0;
    ASSERT_EQ(TarnLoadConfigFromString(master_, eni.data(), third, 0, &identifier), TARN_S_OK);
    const std::uint32_t running = identifier;
    EXPECT_NE(running, 0u);
    std::uint32_t another = 0;
    EXPECT_EQ(TarnLoadConfigFromString(master_, eni.data(), third, 0, &another),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(another, 0u);
    ASSERT_EQ(TarnLoadConfigFromString(master_, eni.data() + third, third, 0, &identifier),
              TARN_S_OK);
    EXPECT_EQ(identifier, running);
    ASSERT_EQ(TarnLoadConfigFromString(master_, eni.data() + 2 * third,
                                       static_cast<std::uint32_t>(eni.size()) - 2 * third, 1,
                                       &identifier),
              TARN_S_OK);
    EXPECT_EQ(identifier, 0u);
    EXPECT_EQ(config_name(), "Own");
    const std::vector<std::uint32_t> codes = event_codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), TARN_CONFIGURATOR_EVENT_START), 2)
        << "the creation's and the first portion's";
    EXPECT_EQ(std::count(codes.begin(), codes.end(), TARN_CONFIGURATOR_EVENT_PORTION), 3);
    // The next load has another identifier.
    ASSERT_EQ(TarnLoadConfigFromString(master_, eni.data(), third, 0, &identifier), TARN_S_OK);
    EXPECT_NE(identifier, 0u);
    EXPECT_NE(identifier, running);
    // A load cut short ends as a document that did not end.
    EXPECT_EQ(TarnLoadConfigFromString(master_, nullptr, 0, 1, nullptr), TARN_E_XML_CONTENT);
}

TEST_F(Configurator, ATenMegabyteEniLoads)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // Mostly comment: every configured slave brings its records and variables into the
    // master's memory, and the point here is the size of the document.
    const std::string eni = tarn_test::generated_eni("Large", 2000, 5000);
    ASSERT_GE(eni.size(), 10u * 1000 * 1000);
    EXPECT_EQ(load_in_portions(eni, 65536), TARN_S_OK);
    EXPECT_EQ(config_name(), "Large");
    EXPECT_EQ(tarn_test::read_file(cached_path()).size(), eni.size());
}

// ---------------------------------------------------------------------------------------------
// File loads

TEST_F(Configurator, AFileOfExactly512BytesIsOnePortionAndAFinalCall)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string eni = tarn_test::generated_eni("Exact", 1);
    const std::string tail = "</EtherCATConfig>\n";
    ASSERT_LT(eni.size(), 512u);
    eni.insert(eni.size() - tail.size(), std::string(512 - eni.size(), ' '));
    ASSERT_EQ(eni.size(), 512u);
    const std::string path = base_ + "/exact.xml";
    std::ofstream(path, std::ios::binary) << eni;
    EXPECT_EQ(TarnLoadConfigFromFileA(master_, path.c_str()), TARN_S_OK);
    std::vector<std::uint32_t> sizes;
    for (const TARN_EVENT& event : observer_.events) {
        if (event.code == TARN_CONFIGURATOR_EVENT_PORTION) {
            sizes.push_back(event.p1);
        }
    }
    EXPECT_EQ(sizes, std::vector<std::uint32_t>{512});
    EXPECT_EQ(config_name(), "Exact");
    std::remove(path.c_str());
    EXPECT_EQ(TarnLoadConfigFromFileA(master_, path.c_str()), TARN_E_XML_OPEN);
    EXPECT_EQ(TarnLoadConfigFromFileA(master_, nullptr), TARN_E_INVALID_POINTER);
}

// The 16-bit path is converted to UTF-8; narrowing each character to a byte would name another
// file.
TEST_F(Configurator, AWidePathIsConvertedToUtf8)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string narrow_name = "Konfigur\xC3\xA4tion-\xCE\xA9-\xF0\x9F\x94\xA7.xml";
    const std::u16string wide_name = u"Konfigur\u00E4tion-\u03A9-\U0001F527.xml";
    const std::string path = base_ + "/" + narrow_name;
    std::ofstream(path, std::ios::binary) << tarn_test::generated_eni("Wide", 2);
    std::u16string wide_path(base_.begin(), base_.end());
    wide_path += u"/" + wide_name;
    EXPECT_EQ(TarnLoadConfigFromFileW(master_, wide_path.c_str()), TARN_S_OK);
    EXPECT_EQ(config_name(), "Wide");
    std::remove(path.c_str());

    const char16_t lone_surrogate[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(TarnLoadConfigFromFileW(master_, lone_surrogate), TARN_E_INVALID_ARGUMENTS);
    const std::u16string too_long(260, u'a');
    EXPECT_EQ(TarnLoadConfigFromFileW(master_, too_long.c_str()), TARN_E_INVALID_ARGUMENTS);
    const std::u16string longest(259, u'a');
    EXPECT_EQ(TarnLoadConfigFromFileW(master_, longest.c_str()), TARN_E_XML_OPEN);
    EXPECT_EQ(TarnLoadConfigFromFileW(master_, nullptr), TARN_E_INVALID_POINTER);
}

// ---------------------------------------------------------------------------------------------
// The file store

class ConfiguratorChunk : public Configurator,
                          public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(ConfiguratorChunk, DownloadInChunksReturnsExactlyTheLoadedBytes)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string eni = tarn_test::read_file(fixture_path("ring.xml"));
    ASSERT_EQ(load_in_portions(eni, 300), TARN_S_OK);
    const std::uint32_t chunk =
        GetParam() == 0 ? static_cast<std::uint32_t>(eni.size()) : GetParam();
    std::string downloaded;
    std::vector<std::uint32_t> sizes;
    ASSERT_EQ(download(chunk, &downloaded, &sizes), TARN_S_OK);
    EXPECT_EQ(downloaded, eni);
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.back(), 0u);
    EXPECT_EQ(sizes.size(), (eni.size() + chunk - 1) / chunk + 1);
}

INSTANTIATE_TEST_SUITE_P(Chunks, ConfiguratorChunk, ::testing::Values(1u, 511u, 512u, 0u));

TEST_F(Configurator, DownloadPiecesAndRefusals)
{
    ASSERT_NO_FATAL_FAILURE(start());
    char buffer[400];
    std::uint32_t size = sizeof(buffer);
    std::uint8_t end = 0;
    EXPECT_EQ(TarnDownloadConfigAsString(master_, nullptr, &size, 0, &end), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnDownloadConfigAsString(master_, buffer, nullptr, 0, &end),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnDownloadConfigAsString(master_, buffer, &size, 0, nullptr),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnDownloadConfigAsString(master_, buffer, &size, 0, &end), TARN_E_NOT_CONFIGURED);

    std::string eni = tarn_test::generated_eni("Pieces", 1);
    eni.insert(eni.size() - 18, std::string(1000 - eni.size(), ' '));
    ASSERT_EQ(eni.size(), 1000u);
    ASSERT_EQ(load_in_portions(eni, 0), TARN_S_OK);
    std::string downloaded;
    std::vector<std::uint32_t> sizes;
    ASSERT_EQ(download(400, &downloaded, &sizes), TARN_S_OK);
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{400, 400, 200, 0}));
    size = sizeof(buffer);
    end = 0;
    EXPECT_EQ(TarnDownloadConfigAsString(master_, buffer, &size, 5000, &end), TARN_S_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(end, 1);
    // During a load the cache is being written.
    observer_.status |= TARN_MASTERSTATUS_LOADING;
    EXPECT_EQ(TarnDownloadConfigAsString(master_, buffer, &size, 0, &end), TARN_E_BUSY);
    EXPECT_EQ(TarnDownloadProjectAsString(master_, buffer, &size, 0, &end), TARN_E_BUSY);
}

TEST_F(Configurator, TheProjectFileIsStoredInPortionsAndStartedAfresh)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string first = "<Project>one";
    const std::string second = "two</Project>";
    EXPECT_EQ(TarnLoadProjectAsString(master_, first.data(),
                                      static_cast<std::uint32_t>(first.size()), 1, 0),
              TARN_S_OK);
    EXPECT_EQ(TarnLoadProjectAsString(master_, second.data(),
                                      static_cast<std::uint32_t>(second.size()), 0, 0),
              TARN_S_OK);
    // Readable while the master is not configured.
    char buffer[64] = {};
    std::uint32_t size = sizeof(buffer);
    std::uint8_t end = 0;
    ASSERT_EQ(TarnDownloadProjectAsString(master_, buffer, &size, 0, &end), TARN_S_OK);
    EXPECT_EQ(std::string(buffer, size), first + second);
    EXPECT_EQ(TarnLoadProjectAsString(master_, second.data(),
                                      static_cast<std::uint32_t>(second.size()), 1, 0),
              TARN_S_OK);
    EXPECT_EQ(tarn_test::read_file(project_path()), second);
    EXPECT_EQ(TarnLoadProjectAsString(master_, nullptr, 1, 1, 0), TARN_E_INVALID_POINTER);
    observer_.status |= TARN_MASTERSTATUS_CYCLIC_RUNNING;
    EXPECT_EQ(TarnLoadProjectAsString(master_, first.data(), 1, 1, 0), TARN_E_ALREADY_STARTED);
}

struct FolderCase {
    const char* name;
    std::string suffix; // after the test's own folder
};

class ConfiguratorFolder : public Configurator, public ::testing::WithParamInterface<FolderCase> {};

// The folder and the file name are joined with one separator, whether or not the folder ends
// with one.
TEST_P(ConfiguratorFolder, TheCacheLiesInTheMasterFolder)
{
    ASSERT_NO_FATAL_FAILURE(start(base_ + GetParam().suffix));
    const std::string eni = tarn_test::generated_eni("Folder", 1);
    ASSERT_EQ(load_in_portions(eni, 0), TARN_S_OK);
    EXPECT_EQ(tarn_test::read_file(cached_path()), eni);
    std::string downloaded;
    ASSERT_EQ(download(64, &downloaded, nullptr), TARN_S_OK);
    EXPECT_EQ(downloaded, eni);
}

INSTANTIATE_TEST_SUITE_P(Folders, ConfiguratorFolder,
                         ::testing::Values(FolderCase{"WithoutSeparator", ""},
                                           FolderCase{"WithSeparator", "/"}),
                         [](const auto& c) { return std::string(c.param.name); });

// The folder name that the file store builds its paths from: always terminated, cut to the
// buffer, with the length it needs.
TEST_F(Configurator, TheMasterFolderNameIsCutAndTerminated)
{
    ASSERT_NO_FATAL_FAILURE(start("/tmp/abc"));
    const struct {
        std::uint16_t given;
        TARN_RESULT result;
        const char* text;
    } cases[] = {{4, TARN_E_BUFFER_LIMIT, "/tm"},
                 {8, TARN_E_BUFFER_LIMIT, "/tmp/ab"},
                 {9, TARN_S_OK, "/tmp/abc"},
                 {12, TARN_S_OK, "/tmp/abc"},
                 {1, TARN_E_BUFFER_LIMIT, ""}};
    for (const auto& c : cases) {
        char buffer[16];
        std::memset(buffer, 'z', sizeof(buffer));
        std::uint16_t length = c.given;
        EXPECT_EQ(service_call(observer_.master, SVC_MASTER_GET_FOLDER_NAME, buffer, &length),
                  c.result);
        EXPECT_EQ(length, 9u);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(buffer[c.given], 'z') << "written beyond the buffer given";
    }
    std::uint16_t length = 0;
    EXPECT_EQ(service_call(observer_.master, SVC_MASTER_GET_FOLDER_NAME,
                           static_cast<char*>(nullptr), &length),
              TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(length, 9u);
    length = 3;
    EXPECT_EQ(service_call(observer_.master, SVC_MASTER_GET_FOLDER_NAME,
                           static_cast<char*>(nullptr), &length),
              TARN_E_INVALID_POINTER);
}

TEST_F(Configurator, WithoutAFolderTheLoadKeepsNoCopy)
{
    ASSERT_NO_FATAL_FAILURE(start(""));
    const std::string eni = tarn_test::generated_eni("NoFolder", 1);
    EXPECT_EQ(load_in_portions(eni, 0), TARN_S_OK);
    EXPECT_EQ(config_name(), "NoFolder");
    std::string downloaded;
    EXPECT_EQ(download(64, &downloaded, nullptr), TARN_E_FILE_OPEN);
    const std::string data = "x";
    EXPECT_EQ(TarnLoadProjectAsString(master_, data.data(), 1, 1, 0), TARN_E_FILE_OPEN);
}

// A folder too long for the file names is refused with the event that says so.
TEST_F(Configurator, AFolderTooLongForThePathIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(start(base_ + "/" + std::string(250, 'f')));
    const std::string eni = tarn_test::generated_eni("Long", 1);
    EXPECT_EQ(load_in_portions(eni, 0), TARN_E_FILE_OPEN);
    const auto file_event =
        std::find_if(observer_.events.begin(), observer_.events.end(), [](const TARN_EVENT& e) {
            return e.code == TARN_CONFIGURATOR_EVENT_ENI_FILE;
        });
    ASSERT_NE(file_event, observer_.events.end());
    EXPECT_EQ(file_event->p1, TARN_E_FILE_OPEN);
    EXPECT_EQ(file_event->p2, 260u);
}

// ---------------------------------------------------------------------------------------------
// Configurator objects

// Reads the object's state and result.
std::pair<std::uint32_t, TARN_RESULT> status_of(TARN_HANDLE configurator)
{
    std::uint32_t state = 0xFFFF;
    TARN_RESULT result = 0xFFFF;
    EXPECT_EQ(TarnMasterConfiguratorGetStatus(configurator, &state, &result), TARN_S_OK);
    return {state, result};
}

// Runs the application's queue until it has reported the word, at most a generous while.
void run_queue(TARN_HANDLE queue, TARN_HANDLE awaited)
{
    for (int pass = 0; pass < 1000; ++pass) {
        std::uintptr_t word = 0;
        const TARN_RESULT result = TarnSyncQueueWait(queue, 5000, &word);
        ASSERT_TRUE(result == TARN_S_STATE_CHANGED || result == TARN_S_OK) << std::hex << result;
        if (result == TARN_S_STATE_CHANGED && word == awaited) {
            return;
        }
    }
    FAIL() << "the queue never reported the object";
}

// An application's queue with room for what every module hands on behind a load's steps at once.
constexpr std::uint32_t kApplicationQueueCapacity = 64;

TEST_F(Configurator, ObjectsOnTheApplicationsQueueStepThroughTheirStates)
{
    ASSERT_NO_FATAL_FAILURE(start());
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(kApplicationQueueCapacity, &queue), TARN_S_OK);
    TARN_HANDLE object = 0;
    EXPECT_EQ(TarnMasterConfiguratorCreate(master_, queue + 1000, &object), TARN_E_BAD_OBJECT);
    ASSERT_EQ(TarnMasterConfiguratorCreate(master_, queue, &object), TARN_S_OK);
    EXPECT_EQ(status_of(object), std::make_pair(0x20u, TARN_RESULT{0}));
    EXPECT_EQ(TarnMasterConfiguratorDetach(object), TARN_E_NOT_PERMITTED);

    ASSERT_EQ(TarnMasterConfiguratorAttach(object, 0), TARN_S_PENDING);
    ASSERT_NO_FATAL_FAILURE(run_queue(queue, object));
    EXPECT_EQ(status_of(object), std::make_pair(0x02u, TARN_RESULT{0}));
    EXPECT_EQ(TarnMasterConfiguratorDestroy(object), TARN_E_BUSY);

    const std::string eni = tarn_test::generated_eni("Objects", 3);
    const std::size_t third = eni.size() / 3;
    for (std::size_t at = 0; at < eni.size(); at += third) {
        const auto n = static_cast<std::uint32_t>(std::min(third, eni.size() - at));
        ASSERT_EQ(TarnMasterConfiguratorLoadENI(object, eni.data() + at, n), TARN_S_PENDING);
        // A second portion before the first has ended.
        EXPECT_EQ(TarnMasterConfiguratorLoadENI(object, eni.data(), 1), TARN_E_BUSY);
        ASSERT_NO_FATAL_FAILURE(run_queue(queue, object));
        EXPECT_EQ(status_of(object), std::make_pair(0x0Au, TARN_RESULT{0}));
        EXPECT_EQ(status_of(object), std::make_pair(0x02u, TARN_RESULT{0}));
    }
    EXPECT_EQ(TarnMasterConfiguratorLoadENI(object, eni.data(), 0), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnMasterConfiguratorLoadENI(object, nullptr, 1), TARN_E_INVALID_POINTER);
    ASSERT_EQ(TarnMasterConfiguratorDetach(object), TARN_S_PENDING);
    ASSERT_NO_FATAL_FAILURE(run_queue(queue, object));
    EXPECT_EQ(status_of(object), std::make_pair(0x20u, TARN_RESULT{0}));
    EXPECT_EQ(config_name(), "Objects");
    EXPECT_EQ(TarnMasterConfiguratorLoadENI(object, eni.data(), 1), TARN_E_CONFIG_LOAD_STATE);
    EXPECT_EQ(TarnMasterConfiguratorDestroy(object), TARN_S_OK);
    EXPECT_EQ(TarnMasterConfiguratorGetStatus(object, nullptr, nullptr), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

// The end of an attach or a detach follows what the modules handed on behind its request; when
// it finds no room there (the modules' work has used up the queue), it follows the step's own
// request, so that the step still ends, and the next load works.
std::atomic<bool> g_refuse_step_ends{false};

TARN_RESULT refuse_step_end(TARN_ENV* env, void*, TARN_ASYNC_REQUEST* request,
                            const TARN_TASK_DESC* desc, std::uintptr_t argument)
{
    if (g_refuse_step_ends.load() && desc != nullptr &&
        (desc->service == SVC_CONFIGURATOR_ATTACH_DONE.id ||
         desc->service == SVC_CONFIGURATOR_DETACH_DONE.id)) {
        return TARN_E_QUEUE_NO_RESOURCE;
    }
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(SVC_ASYNCREQ_ADD_TASK.id)].next;
    using Handler = decltype(SVC_ASYNCREQ_ADD_TASK)::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, request, desc, argument);
}

TEST_F(Configurator, AStepWhoseEndFindsNoRoomBehindTheModulesWorkStillEnds)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(env_register_handler(observer_.master, SVC_ASYNCREQ_ADD_TASK, refuse_step_end,
                                   nullptr, kHeadPriority),
              TARN_S_OK);
    const std::string eni = tarn_test::generated_eni("Ends", 1);
    ASSERT_EQ(load_in_portions(eni, 0), TARN_S_OK); // a configuration for the attach to unload
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(kApplicationQueueCapacity, &queue), TARN_S_OK);
    TARN_HANDLE object = 0;
    ASSERT_EQ(TarnMasterConfiguratorCreate(master_, queue, &object), TARN_S_OK);
    g_refuse_step_ends.store(true);
    ASSERT_EQ(TarnMasterConfiguratorAttach(object, 0), TARN_S_PENDING);
    ASSERT_NO_FATAL_FAILURE(run_queue(queue, object));
    EXPECT_EQ(status_of(object), std::make_pair(0x02u, TARN_RESULT{0}));
    ASSERT_EQ(
        TarnMasterConfiguratorLoadENI(object, eni.data(), static_cast<std::uint32_t>(eni.size())),
        TARN_S_PENDING);
    ASSERT_NO_FATAL_FAILURE(run_queue(queue, object));
    ASSERT_EQ(TarnMasterConfiguratorDetach(object), TARN_S_PENDING);
    ASSERT_NO_FATAL_FAILURE(run_queue(queue, object));
    g_refuse_step_ends.store(false);
    EXPECT_EQ(status_of(object), std::make_pair(0x20u, TARN_RESULT{0}));
    EXPECT_EQ(TarnMasterConfiguratorDestroy(object), TARN_S_OK);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
    EXPECT_EQ(load_in_portions(eni, 0), TARN_S_OK);
    EXPECT_EQ(config_name(), "Ends");
}

// A load through an object whose last portions cut the root's end tag in three: the detach ends
// the document. A file load whose first 512-byte portion ends inside that tag likewise.
TEST_F(Configurator, TheEndTagCutAcrossTheLastPortionOfAnObjectOrAFile)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string eni = tarn_test::generated_eni("Split", 1);
    eni.pop_back();
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(kApplicationQueueCapacity, &queue), TARN_S_OK);
    TARN_HANDLE object = 0;
    ASSERT_EQ(TarnMasterConfiguratorCreate(master_, queue, &object), TARN_S_OK);
    ASSERT_EQ(TarnMasterConfiguratorAttach(object, 0), TARN_S_PENDING);
    ASSERT_NO_FATAL_FAILURE(run_queue(queue, object));
    // The end tag in three portions: "...</Eth", "erCATCon", "fig>".
    const std::size_t tag_at = eni.size() - 17;
    for (const auto& [at, n] :
         {std::pair<std::size_t, std::size_t>{0, tag_at + 5}, {tag_at + 5, 8}, {tag_at + 13, 4}}) {
        ASSERT_EQ(
            TarnMasterConfiguratorLoadENI(object, eni.data() + at, static_cast<std::uint32_t>(n)),
            TARN_S_PENDING);
        ASSERT_NO_FATAL_FAILURE(run_queue(queue, object));
    }
    ASSERT_EQ(TarnMasterConfiguratorDetach(object), TARN_S_PENDING);
    ASSERT_NO_FATAL_FAILURE(run_queue(queue, object));
    EXPECT_EQ(status_of(object), std::make_pair(0x20u, TARN_RESULT{0}));
    EXPECT_EQ(config_name(), "Split");
    EXPECT_EQ(TarnMasterConfiguratorDestroy(object), TARN_S_OK);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);

    // Blanks before the end tag put the file's 512th byte inside it.
    std::string file = tarn_test::generated_eni("File", 1);
    file.pop_back();
    ASSERT_LT(file.size(), 512u);
    file.insert(file.size() - 17, std::string(512 + 5 - file.size(), ' '));
    ASSERT_EQ(file.compare(512 - 12, 17, "</EtherCATConfig>"), 0);
    const std::string path = base_ + "/split.xml";
    std::ofstream(path, std::ios::binary) << file;
    EXPECT_EQ(TarnLoadConfigFromFileA(master_, path.c_str()), TARN_S_OK);
    EXPECT_EQ(config_name(), "File");
    std::remove(path.c_str());
}

// Two objects on one application queue.
struct TwoLoads {
    TARN_HANDLE queue = 0;
    TARN_HANDLE first = 0;
    TARN_HANDLE second = 0;
};

void make_two_loads(TARN_HANDLE master, TwoLoads& loads)
{
    // Room for two loads at once: each module's part of a load that waits holds a node of the
    // queue, and a load in the middle of its detach with a replacement's attach beside it takes
    // more than 16.
    ASSERT_EQ(TarnSyncQueueCreate(32, &loads.queue), TARN_S_OK);
    ASSERT_EQ(TarnMasterConfiguratorCreate(master, loads.queue, &loads.first), TARN_S_OK);
    ASSERT_EQ(TarnMasterConfiguratorCreate(master, loads.queue, &loads.second), TARN_S_OK);
}

TEST_F(Configurator, AnAttachedLoadIsReplacedOnlyByForce)
{
    ASSERT_NO_FATAL_FAILURE(start());
    TwoLoads loads;
    ASSERT_NO_FATAL_FAILURE(make_two_loads(master_, loads));
    const TARN_HANDLE queue = loads.queue;
    const TARN_HANDLE first = loads.first;
    const TARN_HANDLE second = loads.second;
    ASSERT_EQ(TarnMasterConfiguratorAttach(first, 0), TARN_S_PENDING);
    ASSERT_NO_FATAL_FAILURE(run_queue(queue, first));
    const std::string stale = "<EtherCATConfig><Config><Master><Info><Name>Stale";
    ASSERT_EQ(TarnMasterConfiguratorLoadENI(first, stale.data(),
                                            static_cast<std::uint32_t>(stale.size())),
              TARN_S_PENDING);
    ASSERT_NO_FATAL_FAILURE(run_queue(queue, first));

    EXPECT_EQ(TarnMasterConfiguratorAttach(second, 0), TARN_E_CONFIG_LOAD_STATE);
    EXPECT_EQ(status_of(second), std::make_pair(0x20u, TARN_RESULT{TARN_E_CONFIG_LOAD_STATE}));
    // A string load cannot attach either.
    const std::string eni = tarn_test::generated_eni("Forced", 2);
    std::uint32_t identifier = 0;
    EXPECT_EQ(TarnLoadConfigFromString(master_, eni.data(), static_cast<std::uint32_t>(eni.size()),
                                       1, &identifier),
              TARN_E_CONFIG_LOAD_STATE);

    ASSERT_EQ(TarnMasterConfiguratorAttach(second, TARN_CONFIGURATOR_ATTACH_REPLACE),
              TARN_S_PENDING);
    ASSERT_NO_FATAL_FAILURE(run_queue(queue, second));
    EXPECT_EQ(status_of(first), std::make_pair(0x20u, TARN_RESULT{TARN_E_ABORTED}));
    EXPECT_EQ(status_of(second), std::make_pair(0x02u, TARN_RESULT{0}));
    ASSERT_EQ(
        TarnMasterConfiguratorLoadENI(second, eni.data(), static_cast<std::uint32_t>(eni.size())),
        TARN_S_PENDING);
    ASSERT_NO_FATAL_FAILURE(run_queue(queue, second));
    ASSERT_EQ(TarnMasterConfiguratorDetach(second), TARN_S_PENDING);
    ASSERT_NO_FATAL_FAILURE(run_queue(queue, second));
    EXPECT_EQ(status_of(second), std::make_pair(0x20u, TARN_RESULT{0}));
    EXPECT_EQ(config_name(), "Forced");
    // The replaced load never got to build a configuration; its text is not what is cached.
    EXPECT_EQ(tarn_test::read_file(cached_path()), eni);
    EXPECT_EQ(observer_.config_loads, 1);
    EXPECT_EQ(TarnMasterConfiguratorDestroy(first), TARN_S_OK);
    EXPECT_EQ(TarnMasterConfiguratorDestroy(second), TARN_S_OK);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

// A forced replacement that arrives while the attached load is in the middle of a step waits for
// that step's end: the replaced load then ends (or, in the middle of its detach, finishes), and
// the new one attaches and loads.
struct MidStepCase {
    const char* step;
    TARN_RESULT replaced_result;
    int loads; // configurations built, the replaced load's own included
};

TEST_F(Configurator, AForcedReplacementInTheMiddleOfAStepWaitsForItsEnd)
{
    const MidStepCase cases[] = {
        {"attach", TARN_E_ABORTED, 1},
        {"portion", TARN_E_ABORTED, 1},
        {"detach", TARN_S_OK, 2},
    };
    for (const MidStepCase& c : cases) {
        SCOPED_TRACE(c.step);
        ASSERT_NO_FATAL_FAILURE(start());
        const int loads_before = observer_.config_loads;
        TwoLoads loads;
        ASSERT_NO_FATAL_FAILURE(make_two_loads(master_, loads));
        const TARN_HANDLE queue = loads.queue;
        const TARN_HANDLE first = loads.first;
        const TARN_HANDLE second = loads.second;
        const std::string replaced = tarn_test::generated_eni("Replaced", 1);
        const auto replaced_size = static_cast<std::uint32_t>(replaced.size());
        ASSERT_EQ(TarnMasterConfiguratorAttach(first, 0), TARN_S_PENDING);
        if (std::string(c.step) != "attach") {
            ASSERT_NO_FATAL_FAILURE(run_queue(queue, first));
            ASSERT_EQ(TarnMasterConfiguratorLoadENI(first, replaced.data(), replaced_size),
                      TARN_S_PENDING);
        }
        if (std::string(c.step) == "detach") {
            ASSERT_NO_FATAL_FAILURE(run_queue(queue, first));
            ASSERT_EQ(TarnMasterConfiguratorDetach(first), TARN_S_PENDING);
        }
        // The first load's step has not ended: nobody ran the queue since it began.
        ASSERT_EQ(TarnMasterConfiguratorAttach(second, TARN_CONFIGURATOR_ATTACH_REPLACE),
                  TARN_S_PENDING);
        EXPECT_EQ(TarnMasterConfiguratorDestroy(second), TARN_E_BUSY) << "it waits";
        ASSERT_NO_FATAL_FAILURE(run_queue(queue, second));
        EXPECT_EQ(status_of(first).first, 0x20u);
        EXPECT_EQ(status_of(first).second, c.replaced_result);
        EXPECT_EQ(status_of(second), std::make_pair(0x02u, TARN_RESULT{0}));

        const std::string eni = tarn_test::generated_eni("Replacing", 2);
        ASSERT_EQ(TarnMasterConfiguratorLoadENI(second, eni.data(),
                                                static_cast<std::uint32_t>(eni.size())),
                  TARN_S_PENDING);
        ASSERT_NO_FATAL_FAILURE(run_queue(queue, second));
        ASSERT_EQ(TarnMasterConfiguratorDetach(second), TARN_S_PENDING);
        ASSERT_NO_FATAL_FAILURE(run_queue(queue, second));
        EXPECT_EQ(status_of(second), std::make_pair(0x20u, TARN_RESULT{0}));
        EXPECT_EQ(config_name(), "Replacing");
        EXPECT_EQ(observer_.config_loads - loads_before, c.loads);
        EXPECT_EQ(tarn_test::read_file(cached_path()), eni);
        EXPECT_EQ(std::count_if(observer_.events.begin(), observer_.events.end(),
                                [](const TARN_EVENT& e) {
                                    return e.code == TARN_CONFIGURATOR_EVENT_REPLACE_FAILED;
                                }),
                  0);
        EXPECT_EQ(TarnMasterConfiguratorDestroy(first), TARN_S_OK);
        EXPECT_EQ(TarnMasterConfiguratorDestroy(second), TARN_S_OK);
        EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
        EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        master_ = 0;
        TarnVoveDestroy();
    }
}

// A master freed while a step of an object on the application's queue has not ended: the
// object's requests go before the requests' own state does (the sanitizer presets see a late one).
TEST_F(Configurator, AMasterFreedInTheMiddleOfAStepTakesTheObjectsRequestsFirst)
{
    for (const char* step : {"attach", "portion", "detach"}) {
        SCOPED_TRACE(step);
        ASSERT_NO_FATAL_FAILURE(start());
        TARN_HANDLE queue = 0;
        ASSERT_EQ(TarnSyncQueueCreate(kApplicationQueueCapacity, &queue), TARN_S_OK);
        TARN_HANDLE object = 0;
        ASSERT_EQ(TarnMasterConfiguratorCreate(master_, queue, &object), TARN_S_OK);
        const std::string eni = tarn_test::generated_eni("Freed", 2);
        ASSERT_EQ(TarnMasterConfiguratorAttach(object, 0), TARN_S_PENDING);
        if (std::string(step) != "attach") {
            ASSERT_NO_FATAL_FAILURE(run_queue(queue, object));
            ASSERT_EQ(TarnMasterConfiguratorLoadENI(object, eni.data(),
                                                    static_cast<std::uint32_t>(eni.size())),
                      TARN_S_PENDING);
        }
        if (std::string(step) == "detach") {
            ASSERT_NO_FATAL_FAILURE(run_queue(queue, object));
            ASSERT_EQ(TarnMasterConfiguratorDetach(object), TARN_S_PENDING);
        }
        EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        master_ = 0;
        EXPECT_EQ(TarnMasterConfiguratorGetStatus(object, nullptr, nullptr), TARN_E_BAD_OBJECT);
        EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
        TarnVoveDestroy();
    }
}

TEST_F(Configurator, AttachNeedsAConnectedStoppedMaster)
{
    ASSERT_NO_FATAL_FAILURE(start());
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(kApplicationQueueCapacity, &queue), TARN_S_OK);
    TARN_HANDLE object = 0;
    ASSERT_EQ(TarnMasterConfiguratorCreate(master_, queue, &object), TARN_S_OK);
    observer_.status = TARN_MASTERSTATUS_CONNECTED;
    EXPECT_EQ(TarnMasterConfiguratorAttach(object, 0), TARN_E_ALREADY_STARTED);
    observer_.status = TARN_MASTERSTATUS_CYCLIC_STOPPED;
    EXPECT_EQ(TarnMasterConfiguratorAttach(object, 0), TARN_E_NOT_CONNECTED);
    EXPECT_EQ(status_of(object), std::make_pair(0x20u, TARN_RESULT{0}));
    EXPECT_TRUE(observer_.changes.empty());
    // Objects the application leaves behind go with the master.
    observer_.status = kReady;
    ASSERT_EQ(TarnMasterConfiguratorAttach(object, 0), TARN_S_PENDING);
    ASSERT_NO_FATAL_FAILURE(run_queue(queue, object));
    EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
    master_ = 0;
    EXPECT_EQ(TarnMasterConfiguratorGetStatus(object, nullptr, nullptr), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

TEST_F(Configurator, EventTextsOfTheModule)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const struct {
        TARN_EVENT event;
        const char* text;
    } cases[] = {
        {{TARN_CONFIGURATOR_EVENT_PORTION, 812, 0, 0},
         "Load configuration: data portion, size = 812"},
        {{TARN_CONFIGURATOR_EVENT_DETACH_FAILED, 0x8006, 0, 0},
         "Configurator object detach failed with code 0x8006"},
        {{TARN_CONFIGURATOR_EVENT_ENI_FILE, 0x8051, 7, 0},
         "Configurator object can't read/write cached ENI file. Error code 0x8051. File "
         "operation code 7"},
        {{TARN_CONFIGURATOR_EVENT_DONE, 0, 0, 0}, "Load configuration: done"},
        {{TARN_CONFIGURATOR_EVENT_DESTROY_FAILED, 0x8001, 0, 0},
         "Configurator object destroy failed with code 0x8001"},
        // The failed replacement says what failed, not the destroy's text.
        {{TARN_CONFIGURATOR_EVENT_REPLACE_FAILED, 0x803F, 0, 0},
         "Configurator object replace failed with code 0x803F"},
    };
    for (const auto& c : cases) {
        char buffer[160] = {};
        std::uint32_t length = 0;
        service_call_or_chain(observer_.master, SVC_EVENTHANDLER_FORMAT_MESSAGE, &c.event, buffer,
                              static_cast<std::uint32_t>(sizeof(buffer)), &length);
        EXPECT_EQ(std::string(buffer, length), c.text);
    }
}

// ---------------------------------------------------------------------------------------------
// Memory over many loads

// Bytes in use of the master environment's heap and of the global pool, read in the master lock.
struct MemoryLevel {
    std::uint64_t master = 0;
    std::uint64_t pool = 0;
    bool operator==(const MemoryLevel&) const = default;
};

MemoryLevel memory_level(TARN_ENV* master)
{
    MemoryLevel level;
    TARN_HEAP* heap = nullptr;
    TARN_MEMORY_STATS stats{};
    const TarnMasterLockGuard lock(master);
    EXPECT_EQ(env_get_heap(master, &heap), TARN_S_OK);
    EXPECT_EQ(memory_heap_get_stats(heap, &stats), TARN_S_OK);
    level.master = stats.bytes_in_use;
    EXPECT_EQ(memory_pool_get_stats(&stats), TARN_S_OK);
    level.pool = stats.bytes_in_use;
    return level;
}

std::ostream& operator<<(std::ostream& out, const MemoryLevel& level)
{
    return out << "master heap " << level.master << " bytes, pool " << level.pool << " bytes";
}

constexpr char kSmallEni[] =
    "<EtherCATConfig><Config><Master><Info><Name>Small</Name></Info></Master></Config>"
    "</EtherCATConfig>";

struct RepeatCase {
    const char* name;
    const char* file; // an example ENI loaded from its file; null: kSmallEni from a string
    std::size_t portion; // string loads: the size of the first portion, 0 for one call
};

class ConfiguratorRepeat : public Configurator, public ::testing::WithParamInterface<RepeatCase> {
protected:
    TARN_RESULT load_once()
    {
        const RepeatCase& c = GetParam();
        if (c.file != nullptr) {
            return TarnLoadConfigFromFileA(master_, fixture_path(c.file).c_str());
        }
        return load_in_portions(kSmallEni, c.portion);
    }
};

// A load takes the place of the one before: whatever the earlier configuration and its load took
// of the master's heap and of the pool is given back, so that a master loaded again and again
// stays at one level.
TEST_P(ConfiguratorRepeat, ManyLoadsKeepTheMemoryAtOneLevel)
{
    ASSERT_NO_FATAL_FAILURE(start());
    for (int warm_up = 0; warm_up < 3; ++warm_up) {
        ASSERT_EQ(load_once(), TARN_S_OK);
    }
    const MemoryLevel level = memory_level(observer_.master);
    for (int load = 0; load < 200; ++load) {
        ASSERT_EQ(load_once(), TARN_S_OK) << load;
    }
    EXPECT_EQ(memory_level(observer_.master), level);
    EXPECT_EQ(observer_.status & 0x180u, 0x100u);
}

INSTANTIATE_TEST_SUITE_P(
    Enis, ConfiguratorRepeat,
    ::testing::Values(RepeatCase{"SmallString", nullptr, 0}, RepeatCase{"SmallInTwo", nullptr, 40},
                      RepeatCase{"Basic", "basic.xml", 0}, RepeatCase{"Junction", "junction.xml", 0},
                      RepeatCase{"Ring", "ring.xml", 0}),
    [](const auto& c) { return std::string(c.param.name); });

// The master's request service on top of the asynchronous requests module's, refusing the n-th
// request made while armed as a master without memory does.
struct RequestFailure {
    int fail_at = 0; // 0: disarmed
    int calls = 0;
};
RequestFailure g_request_failure;

TARN_RESULT refuse_nth_request(TARN_ENV* env, void*, TARN_SYNC_QUEUE** queue,
                               TARN_ASYNC_REQUEST** out)
{
    if (g_request_failure.fail_at != 0 && ++g_request_failure.calls == g_request_failure.fail_at) {
        return TARN_E_NO_MEMORY;
    }
    const TARN_SERVICE_SLOT* next =
        env->slots[env_slot_number(SVC_ASYNCREQ_CREATE_ON_QUEUE.id)].next;
    using Handler = decltype(SVC_ASYNCREQ_CREATE_ON_QUEUE)::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, queue, out);
}

// A load that finds no memory for one of its requests, wherever in the load that is, fails or
// goes on without it; either way the next load attaches, loads and configures the master, and
// the failed load kept nothing.
struct RequestFailureCase {
    const char* name;
    const char* file; // an example ENI loaded from its file; null: kSmallEni from a string
    int stride;       // every stride-th request is refused, from the first one on
};

class ConfiguratorRequestFailure
    : public Configurator,
      public ::testing::WithParamInterface<RequestFailureCase> {
protected:
    TARN_RESULT load_once()
    {
        const RequestFailureCase& c = GetParam();
        if (c.file != nullptr) {
            return TarnLoadConfigFromFileA(master_, fixture_path(c.file).c_str());
        }
        return load_in_portions(kSmallEni, 0);
    }
};

TEST_P(ConfiguratorRequestFailure, ALoadWithoutMemoryForARequestLeavesTheMasterAbleToLoad)
{
    ASSERT_NO_FATAL_FAILURE(start());
    TARN_ENV* env = observer_.master;
    ASSERT_EQ(env_register_handler(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, refuse_nth_request, nullptr,
                                   kHeadPriority),
              TARN_S_OK);
    for (int warm_up = 0; warm_up < 3; ++warm_up) {
        ASSERT_EQ(load_once(), TARN_S_OK);
    }
    const MemoryLevel level = memory_level(env);
    const std::string name = config_name();
    ASSERT_FALSE(name.empty());
    int refused = 0;
    for (int n = 1;; n += GetParam().stride) {
        g_request_failure = {n, 0};
        const TARN_RESULT failed = load_once();
        const bool reached = g_request_failure.calls >= n;
        g_request_failure = {};
        if (!reached) {
            // The load made fewer requests: every one of them has been refused once.
            EXPECT_EQ(failed, TARN_S_OK);
            break;
        }
        refused += TARN_FAILED(failed) ? 1 : 0;
        if (TARN_SUCCEEDED(failed)) {
            // A load that went on without the request kept nothing more than a clean one.
            EXPECT_EQ(memory_level(env), level) << n;
        }
        ASSERT_EQ(load_once(), TARN_S_OK) << n;
        EXPECT_EQ(config_name(), name) << n;
        EXPECT_EQ(observer_.status & 0x180u, 0x100u) << n;
        EXPECT_EQ(memory_level(env), level) << n;
    }
    EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Enis, ConfiguratorRequestFailure,
                         ::testing::Values(RequestFailureCase{"SmallString", nullptr, 1},
                                           RequestFailureCase{"Basic", "basic.xml", 1}),
                         [](const auto& c) { return std::string(c.param.name); });

// The master's close of process-image clients on top of the delivery module's, refusing, while
// armed, the closes whose bits are set (bit 0 the first close). When a configuration goes, the
// forced variables close their trigger client (a listener) and their results client first (their
// module stands before the scanner's), then the segment scanner its outputs client (a listener)
// and its inputs client.
struct CloseRefusal {
    std::uint32_t mask = 0; // 0: disarmed
    std::uint32_t calls = 0;
};
CloseRefusal g_close_refusal;
constexpr std::uint32_t kClosesPerUnload = 4;
constexpr std::uint32_t kForceTriggerClose = 1u << 0;
constexpr std::uint32_t kForceResultsClose = 1u << 1;
constexpr std::uint32_t kScannerOutputsClose = 1u << 2;
constexpr std::uint32_t kScannerInputsClose = 1u << 3;

TARN_RESULT refuse_close(TARN_ENV* env, void*, TARN_PI_CLIENT* client, std::uint32_t executors,
                         TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    if (g_close_refusal.mask != 0 && (g_close_refusal.mask >> g_close_refusal.calls++ & 1u) != 0) {
        return TARN_E_NO_MEMORY;
    }
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(SVC_PI_CLIENT_CLOSE.id)].next;
    using Handler = decltype(SVC_PI_CLIENT_CLOSE)::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, client, executors, queue,
                                                    request);
}

// A close that finds no room fails the load, whatever the closes after it do, and the client
// still goes: the next load attaches and keeps nothing more than before.
void expect_refused_closes_fail_the_load_and_still_go(TARN_ENV* env, const std::uint32_t& status,
                                                      std::initializer_list<std::uint32_t> masks,
                                                      const std::function<TARN_RESULT()>& load)
{
    ASSERT_EQ(env_register_handler(env, SVC_PI_CLIENT_CLOSE, refuse_close, nullptr, kHeadPriority),
              TARN_S_OK);
    for (int warm_up = 0; warm_up < 3; ++warm_up) {
        ASSERT_EQ(load(), TARN_S_OK);
    }
    const MemoryLevel level = memory_level(env);
    for (const std::uint32_t refused : masks) {
        g_close_refusal = {refused, 0};
        const TARN_RESULT failed = load();
        const std::uint32_t closes = g_close_refusal.calls;
        g_close_refusal = {};
        EXPECT_EQ(closes, kClosesPerUnload) << refused;
        EXPECT_TRUE(TARN_FAILED(failed)) << refused;
        ASSERT_EQ(load(), TARN_S_OK) << refused;
        EXPECT_EQ(status & 0x180u, 0x100u) << refused;
        EXPECT_EQ(memory_level(env), level) << refused;
    }
}

TEST_F(Configurator, AScannerClientThatCannotCloseFailsTheLoadAndStillGoes)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The outputs client's close, the inputs client's, both.
    ASSERT_NO_FATAL_FAILURE(expect_refused_closes_fail_the_load_and_still_go(
        observer_.master, observer_.status,
        {kScannerOutputsClose, kScannerInputsClose, kScannerOutputsClose | kScannerInputsClose},
        [this] { return load_in_portions(kSmallEni, 0); }));
}

// The forced variables' clients likewise, whether their close finds no room or its detach is
// refused: a results client kept attached would hold its inputs range, and every later load
// would fail.
TEST_F(Configurator, AForcedVariablesClientThatCannotCloseFailsTheLoadAndStillGoes)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The trigger client's close, the results client's, both, and every close of the unload.
    ASSERT_NO_FATAL_FAILURE(expect_refused_closes_fail_the_load_and_still_go(
        observer_.master, observer_.status,
        {kForceTriggerClose, kForceResultsClose, kForceTriggerClose | kForceResultsClose,
         (1u << kClosesPerUnload) - 1},
        [this] { return load_in_portions(kSmallEni, 0); }));
    TARN_ENV* env = observer_.master;
    const MemoryLevel level = memory_level(env);
    // The trigger client's detach, then the results client's too.
    for (const int refused : {1, 2}) {
        g_refuse_close_detaches.store(refused);
        const TARN_RESULT failed = load_in_portions(kSmallEni, 0);
        EXPECT_EQ(g_refuse_close_detaches.exchange(0), 0) << refused;
        EXPECT_TRUE(TARN_FAILED(failed)) << refused;
        ASSERT_EQ(load_in_portions(kSmallEni, 0), TARN_S_OK) << refused;
        EXPECT_EQ(memory_level(env), level) << refused;
    }
}

// A client dropped after a refused close goes only by its notification, which the end of its
// detach posts. One whose notification cannot be set is not detached, and one whose detach is
// refused stays attached: either is kept and dropped again by the next load's release, before its
// clients are made (the writer would otherwise hold its area, and every later load fail).
TEST_F(Configurator, ADroppedScannerClientGoesWithoutItsNotificationAndAfterARefusedDetach)
{
    struct Case {
        const char* what;
        bool refuse_notification;
        int refused_detaches;
        int detaches_left; // refusals not used up: no detach was tried
    };
    const Case cases[] = {
        {"notified detach", false, 0, 0},
        {"no notification", true, 1, 1},
        {"the listener's detach refused", false, 1, 0},
        {"the listener's and the writer's detaches refused", false, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (master_ != 0) { // a master of its own for each case
            TearDown();
            master_ = 0;
            observer_.master = nullptr;
            observer_.status = kReady;
            observer_.changes.clear();
            observer_.events.clear();
            observer_.config_loads = 0;
            SetUp();
        }
        ASSERT_NO_FATAL_FAILURE(start());
        TARN_ENV* env = observer_.master;
        ASSERT_EQ(
            env_register_handler(env, SVC_PI_CLIENT_CLOSE, refuse_close, nullptr, kHeadPriority),
            TARN_S_OK);
        for (int warm_up = 0; warm_up < 3; ++warm_up) {
            ASSERT_EQ(load_in_portions(kSmallEni, 0), TARN_S_OK);
        }
        const MemoryLevel level = memory_level(env);
        g_close_refusal = {kScannerOutputsClose | kScannerInputsClose, 0};
        g_refuse_drop_notification.store(c.refuse_notification);
        g_refuse_detaches.store(c.refused_detaches);
        const TARN_RESULT failed = load_in_portions(kSmallEni, 0);
        g_close_refusal = {};
        g_refuse_drop_notification.store(false);
        EXPECT_EQ(g_refuse_detaches.exchange(0), c.detaches_left);
        EXPECT_TRUE(TARN_FAILED(failed));
        EXPECT_EQ(load_in_portions(kSmallEni, 0), TARN_S_OK);
        EXPECT_EQ(memory_level(env), level);
    }
}

// Listeners kept over several releases (one refused close, and no notification for its drop,
// every other load: a load whose release failed builds nothing) are all kept, however many:
// once their notifications can be set again, the next release drops every one of them. The
// places the state took for them from the heap stay with it, so a second round of as many keeps
// no more than the first, and the loads after each keep what they kept before.
TEST_F(Configurator, EveryScannerClientKeptOverSeveralReleasesGoesWithTheNextDrop)
{
    ASSERT_NO_FATAL_FAILURE(start());
    TARN_ENV* env = observer_.master;
    ASSERT_EQ(env_register_handler(env, SVC_PI_CLIENT_CLOSE, refuse_close, nullptr, kHeadPriority),
              TARN_S_OK);
    for (int warm_up = 0; warm_up < 3; ++warm_up) {
        ASSERT_EQ(load_in_portions(kSmallEni, 0), TARN_S_OK);
    }
    MemoryLevel after_first{};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first round" : "second round");
        g_refuse_drop_notification.store(true);
        int refused = 0;
        for (int load = 0; refused < 5; ++load) { // one more than the state's own places
            ASSERT_LT(load, 12);
            g_close_refusal = {kScannerOutputsClose, 0};
            const TARN_RESULT result = load_in_portions(kSmallEni, 0);
            const std::uint32_t closes = g_close_refusal.calls;
            g_close_refusal = {};
            EXPECT_EQ(TARN_FAILED(result), closes != 0) << load;
            refused += closes != 0 ? 1 : 0;
        }
        g_refuse_drop_notification.store(false);
        EXPECT_EQ(load_in_portions(kSmallEni, 0), TARN_S_OK);
        EXPECT_EQ(load_in_portions(kSmallEni, 0), TARN_S_OK);
        if (round == 0) {
            after_first = memory_level(env);
        } else {
            EXPECT_EQ(memory_level(env), after_first) << "a kept client stayed";
        }
    }
}

} // namespace
