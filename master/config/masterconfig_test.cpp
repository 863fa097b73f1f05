// The master configuration module against the recording stand-in resource manager: the library
// start, each master's registration, its library item, its channel's close, the claims of
// several masters and the refusal of a second master of the same name.
#include "core/log/log_test_support.h"
#include "core/registrar/lifecycle_services.h"
#include "core/resmgr/resmgr_protocol.h"
#include "core/resmgr/resmgr_test_support.h"
#include "master/config/masterconfig.h"
#include "master/lock/master_stage_test_support.h"
#include "resmgr/server.h"
#include "resmgr/test_peer.h"
#include "tarn/tarn_ini.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarn::resmgr::Server;
using tarn::resmgr::ServerOptions;
using Requests = std::vector<std::string>;

// Each test runs against its own recording server and compares the request texts as whole lists,
// so an extra, missing or reordered request fails it as much as a wrong one.
class MasterConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        ServerOptions options;
        options.record = true;
        server_ = std::make_unique<Server>(options);
        // Must come before start(), which connects to this endpoint. With 0 as the second argument
        // a master claims "PerformanceMeasure"; the tests that pass 1 expect no such claim.
        point_settings_at(server_->endpoint(), 0);
    }
    void TearDown() override
    {
        // The stage stops while the server still stands, so whatever the masters and the library
        // send on their way out finds its peer. The settings outlive the test, so they are then
        // moved off the endpoint that is gone.
        stage_.stop();
        server_.reset();
        point_settings_at("127.0.0.1:5200", 0);
    }
    // Not part of SetUp, so that a test can change the settings before the library start.
    void start()
    {
        ASSERT_EQ(stage_.start(-1, {masterconfig_module_entry, master_context_word_module_entry}),
                  TARN_S_OK);
    }
    // Returns the requests recorded since the last call and empties the recording, so each
    // expectation covers only the steps between two calls.
    Requests take_requests()
    {
        Requests requests = server_->recorded_descriptions();
        server_->clear_recording();
        return requests;
    }

    // Held by pointer so that SetUp can build it with its options and TearDown can end it after
    // the stage has stopped, whatever the order of the members.
    std::unique_ptr<Server> server_;
    MasterStage stage_;
};

TEST_F(MasterConfig, CreateStartAndFreeSendTheirRequestsInOrder)
{
    start();
    // The library start makes the one connection but sends no request; channels are opened only as
    // masters are created.
    EXPECT_EQ(server_->connection_count(), 1u);
    EXPECT_TRUE(take_requests().empty());
    MasterStage::Master* master = nullptr;
    ASSERT_EQ(stage_.create("M1", &master), TARN_S_OK);
    // The list comes first because the names of existing channels decide whether this master may
    // register. No channel exists yet, so no "get" follows it.
    EXPECT_EQ(take_requests(),
              (Requests{"list", "open 1", "claim 1 PerformanceMeasure", "set 1 MASTER_CONFIG=M1"}));
    ASSERT_EQ(stage_.open(master, ""), TARN_S_OK);
    // The library item is sent by the open, not by the create; with an empty section it takes the
    // name tarncore.dll.
    EXPECT_EQ(take_requests(), (Requests{"set 1 MASTER_LIBRARY=tarncore.dll"}));
    stage_.destroy(master);
    // The claim is given back before its channel closes.
    EXPECT_EQ(take_requests(), (Requests{"release 1 PerformanceMeasure", "close 1"}));
    EXPECT_EQ(server_->channel_count(), 0u);
    stage_.stop();
    // The server learns of the closed connection in its own time, so the test waits up to 5 s
    // instead of reading the count at once.
    EXPECT_TRUE(server_->wait_for_connections(0, std::chrono::seconds(5)));
}

TEST_F(MasterConfig, TheLibraryItemComesFromTheMastersSection)
{
    start();
    MasterStage::Master* master = nullptr;
    // The second argument is the text of the master's own section, whose MasterLibraryName
    // replaces the default seen in the other tests.
    ASSERT_EQ(stage_.create_and_open("M1", "MasterLibraryName=libtarncore.so\n", &master),
              TARN_S_OK);
    const Requests requests = take_requests();
    // back() on an empty vector is undefined, so an empty recording has to end the test here.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), "set 1 MASTER_LIBRARY=libtarncore.so");
}

// M1 gets the claim; M2 and M3 are refused it yet register all the same. Only the channel that was
// granted the claim may send a release.
TEST_F(MasterConfig, FreeingOneMasterNeverReleasesAnotherMastersClaim)
{
    start();
    MasterStage::Master* first = nullptr;
    MasterStage::Master* second = nullptr;
    MasterStage::Master* third = nullptr;
    ASSERT_EQ(stage_.create_and_open("M1", "", &first), TARN_S_OK);
    ASSERT_EQ(stage_.create_and_open("M2", "", &second), TARN_S_OK);
    // The second channel cannot have the resource the first one holds.
    EXPECT_EQ(take_requests(),
              (Requests{"list", "open 1", "claim 1 PerformanceMeasure", "set 1 MASTER_CONFIG=M1",
                        "set 1 MASTER_LIBRARY=tarncore.dll", "list", "get 1 MASTER_CONFIG",
                        "open 1", "claim 2 PerformanceMeasure -> 0x803F", "set 2 MASTER_CONFIG=M2",
                        "set 2 MASTER_LIBRARY=tarncore.dll"}));
    stage_.destroy(second);
    // Channel 2 was refused the claim, so its master sends a close and no release.
    EXPECT_EQ(take_requests(), (Requests{"close 2"}));
    // The first master still holds its claim: a new master cannot take it ...
    ASSERT_EQ(stage_.create_and_open("M3", "", &third), TARN_S_OK);
    Requests requests = take_requests();
    // Only the refusal matters here, so the test searches for it instead of fixing M3's whole
    // sequence.
    EXPECT_NE(std::find(requests.begin(), requests.end(), "claim 3 PerformanceMeasure -> 0x803F"),
              requests.end());
    // ... until the first master is freed, which releases it for its own channel only.
    stage_.destroy(first);
    EXPECT_EQ(take_requests(), (Requests{"release 1 PerformanceMeasure", "close 1"}));
    stage_.destroy(third);
    // M3's refused claim is not tried again when M1 releases the resource, so channel 3 too has
    // nothing to release.
    EXPECT_EQ(take_requests(), (Requests{"close 3"}));
}

TEST_F(MasterConfig, ASecondMasterOfTheSameNameIsRefusedBeforeAChannelOpens)
{
    start();
    MasterStage::Master* first = nullptr;
    ASSERT_EQ(stage_.create_and_open("M1", "", &first), TARN_S_OK);
    take_requests();
    MasterStage::Master* twin = nullptr;
    EXPECT_EQ(stage_.create("M1", &twin), TARN_E_BUSY);
    // The name of channel 1 is read and equals "M1", so registration stops before any "open". The
    // same two requests precede M2's "open" in the tests with two masters, where the names differ.
    EXPECT_EQ(take_requests(), (Requests{"list", "get 1 MASTER_CONFIG"}));
    // A master whose registration failed closes nothing.
    stage_.destroy(twin);
    EXPECT_TRUE(take_requests().empty());
    // The count is still the first master's channel: neither the refusal nor the destruction of
    // the twin touched it.
    EXPECT_EQ(server_->channel_count(), 1u);
    // Another name is fine.
    MasterStage::Master* other = nullptr;
    EXPECT_EQ(stage_.create("M2", &other), TARN_S_OK);
}

TEST_F(MasterConfig, WithPerformanceMeasureDisabledNothingIsClaimed)
{
    // Replaces the fixture's setting, and so has to run before start().
    point_settings_at(server_->endpoint(), 1);
    start();
    MasterStage::Master* master = nullptr;
    ASSERT_EQ(stage_.create_and_open("M1", "", &master), TARN_S_OK);
    EXPECT_EQ(TarnGetINIParamsEx()->performance_measurement_started, 0);
    stage_.destroy(master);
    // Neither a claim nor a release appears; the other requests keep their usual order.
    EXPECT_EQ(take_requests(), (Requests{"list", "open 1", "set 1 MASTER_CONFIG=M1",
                                         "set 1 MASTER_LIBRARY=tarncore.dll", "close 1"}));
}

// The library settings' flag says whether one of the masters' channels holds
// "PerformanceMeasure": it follows the one channel that the resource manager granted it to.
TEST_F(MasterConfig, ThePerformanceFlagSaysWhetherAnyChannelHoldsTheClaim)
{
    start();
    // A lambda, so that each check reads the flag afresh after the step before it.
    const auto measuring = [] { return TarnGetINIParamsEx()->performance_measurement_started; };
    EXPECT_EQ(measuring(), 0);
    MasterStage::Master* first = nullptr;
    MasterStage::Master* second = nullptr;
    MasterStage::Master* third = nullptr;
    ASSERT_EQ(stage_.create_and_open("M1", "", &first), TARN_S_OK);
    EXPECT_EQ(measuring(), 1);
    // The second channel's claim is refused; the first one still holds it, before and after the
    // second master goes.
    ASSERT_EQ(stage_.create_and_open("M2", "", &second), TARN_S_OK);
    EXPECT_EQ(measuring(), 1);
    stage_.destroy(second);
    EXPECT_EQ(measuring(), 1);
    stage_.destroy(first);
    EXPECT_EQ(measuring(), 0);
    // The next master's channel gets it again.
    ASSERT_EQ(stage_.create_and_open("M3", "", &third), TARN_S_OK);
    EXPECT_EQ(measuring(), 1);
    stage_.destroy(third);
    EXPECT_EQ(measuring(), 0);
    // Nothing was taken out earlier, so this is the record of all three masters. Channel numbers
    // are not reused: M3 gets 3 although 1 and 2 are closed. The number after "open" stays 1
    // throughout and is not the channel's. M3's list finds no channel, so no "get" follows it.
    EXPECT_EQ(take_requests(), (Requests{"list",
                                         "open 1",
                                         "claim 1 PerformanceMeasure",
                                         "set 1 MASTER_CONFIG=M1",
                                         "set 1 MASTER_LIBRARY=tarncore.dll",
                                         "list",
                                         "get 1 MASTER_CONFIG",
                                         "open 1",
                                         "claim 2 PerformanceMeasure -> 0x803F",
                                         "set 2 MASTER_CONFIG=M2",
                                         "set 2 MASTER_LIBRARY=tarncore.dll",
                                         "close 2",
                                         "release 1 PerformanceMeasure",
                                         "close 1",
                                         "list",
                                         "open 1",
                                         "claim 3 PerformanceMeasure",
                                         "set 3 MASTER_CONFIG=M3",
                                         "set 3 MASTER_LIBRARY=tarncore.dll",
                                         "release 3 PerformanceMeasure",
                                         "close 3"}));
}

TEST_F(MasterConfig, ClaimsAreTheChannelsOwn)
{
    // Turns the masters' own claim off, so that the claims recorded below are only those made
    // through the service.
    point_settings_at(server_->endpoint(), 1);
    start();
    MasterStage::Master* first = nullptr;
    MasterStage::Master* second = nullptr;
    ASSERT_EQ(stage_.create_and_open("M1", "", &first), TARN_S_OK);
    ASSERT_EQ(stage_.create_and_open("M2", "", &second), TARN_S_OK);
    take_requests();
    EXPECT_EQ(service_call(first->env, SVC_MASTERCONFIG_CLAIM, "eth0"), TARN_S_OK);
    EXPECT_EQ(service_call(second->env, SVC_MASTERCONFIG_CLAIM, "eth0"), TARN_E_BUSY);
    // Every failure of a claim reads as busy, a failed release gives the resource manager's.
    EXPECT_EQ(service_call(second->env, SVC_MASTERCONFIG_CLAIM, std::string(300, 'x').c_str()),
              TARN_E_BUSY);
    // A release by a channel that does not hold the resource fails and leaves the holder's claim
    // alone: the first master's release still succeeds on the next line.
    EXPECT_EQ(service_call(second->env, SVC_MASTERCONFIG_RELEASE, "eth0"), TARN_E_BAD_OBJECT);
    EXPECT_EQ(service_call(first->env, SVC_MASTERCONFIG_RELEASE, "eth0"), TARN_S_OK);
    EXPECT_EQ(service_call(second->env, SVC_MASTERCONFIG_CLAIM, "eth0"), TARN_S_OK);
    // Six calls leave five entries: the claim with the 300-character name failed without being
    // recorded by the server.
    EXPECT_EQ(take_requests(),
              (Requests{"claim 1 eth0", "claim 2 eth0 -> 0x803F", "release 2 eth0 -> 0x8047",
                        "release 1 eth0", "claim 2 eth0"}));
}

TEST_F(MasterConfig, ResourceManagerErrorsStopTheRegistration)
{
    start();
    // Stopped only after the library start has succeeded, so the failure meets a master's
    // registration and not the start.
    server_->stop();
    MasterStage::Master* master = nullptr;
    const TARN_RESULT result = stage_.create("M1", &master);
    EXPECT_TRUE(TARN_FAILED(result)) << std::hex << result;
    // TARN_E_BUSY is the answer for a name already in use; a lost resource manager must not look
    // like that.
    EXPECT_NE(result, TARN_E_BUSY);
}

TEST_F(MasterConfig, EveryMasterHasAContextWordOfZero)
{
    start();
    MasterStage::Master* master = nullptr;
    ASSERT_EQ(stage_.create("M1", &master), TARN_S_OK);
    // Starts as null, so that the check below shows that the service filled it in.
    TARN_MODULE_CONTEXT word = nullptr;
    ASSERT_EQ(service_call(master->env, SVC_REGISTRAR_GET_MODULE_CONTEXT,
                           TARN_MODULE_MASTER_CONTEXT_WORD, &word),
              TARN_S_OK);
    ASSERT_NE(word, nullptr);
    EXPECT_EQ(*static_cast<std::uint32_t*>(word), 0u);
}

TEST(MasterConfigStart, WithoutAResourceManagerTheLibraryDoesNotStartAndKeepsNothing)
{
    // A port that was just free: nobody listens there.
    std::string endpoint;
    {
        // The server picks a port and gives it up at the end of this block, which leaves an
        // endpoint that was valid a moment ago.
        Server probe;
        endpoint = probe.endpoint();
    }
    point_settings_at(endpoint, 0);
    TARN_ENV* root = nullptr;
    ASSERT_EQ(env_create(nullptr, &root), TARN_S_OK);
    // No MasterStage is used here, so the test declares the creator's services on the bare root
    // environment itself.
    for (TARN_SERVICE_ID id : {SVC_CREATOR_ON_INI_ATTACH.id, SVC_CREATOR_ON_INI_PARSED.id,
                               SVC_CREATOR_ON_MODULES_REGISTERED.id, SVC_CREATOR_ON_ENV_CREATED.id,
                               SVC_CREATOR_ON_STOPPING.id, SVC_CREATOR_ON_TEARDOWN.id}) {
        env_declare_service(root, id);
    }
    const TARN_MODULE_LIST_ENTRY registrar[] = {
        {TARN_MODULE_REGISTRAR, "registrar", registrar_module_entry}};
    ASSERT_EQ(env_run_module_entries(root, registrar, 1), TARN_S_OK);
    // Measured after the registrar has run, so that its memory is in both numbers and a difference
    // can only come from the list below.
    const std::uint64_t before = env_bytes_in_use(root);
    const TARN_MODULE_LIST_ENTRY list[] = {
        {TARN_MODULE_MASTER_CONFIGURATION, "master configuration", masterconfig_module_entry},
        {0x06, "never reached", [](TARN_ENV*, void*) -> TARN_RESULT { return TARN_S_OK; }}};
    const TARN_RESULT result = env_run_module_entries(root, list, 2);
    EXPECT_TRUE(TARN_FAILED(result));
    // The caller gets the module's own error, not the general code for a failed module start.
    EXPECT_NE(result, TARN_E_MODULE_INIT);
    EXPECT_EQ(env_bytes_in_use(root), before);
    TARN_MODULE_CONTEXT context = nullptr;
    service_call(root, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_MASTERCONFIG, &context);
    EXPECT_EQ(context, nullptr);
    // Goes out before env_destroy, while the environment and the registrar's hooks still exist.
    service_broadcast(root, SVC_CREATOR_ON_TEARDOWN);
    env_destroy(root);
    point_settings_at("127.0.0.1:5200", 0);
}

// A resource manager that lists 64 channels of other masters and answers every request just
// inside the client's second: without a limit of its own, one registration would take 66 such
// answers and hold the module's lock all that time.
class SlowResourceManager {
public:
    // One list, 64 names and one open make the 66 answers; at 0.7 s each that would be 46.2 s.
    static constexpr std::uint32_t kListed = 64;
    static constexpr std::chrono::milliseconds kDelay{700};

    SlowResourceManager() : server_([this](int fd) { serve(fd); }) {}
    std::string endpoint() const { return server_.endpoint(); }
    std::vector<std::uint32_t> codes()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return codes_;
    }

private:
    void serve(int fd)
    {
        using namespace tarn::resmgr::testing;
        if (!read_record(fd, milliseconds(5000))) {
            return;
        }
        send_all(fd, hello_answer(2));
        for (;;) {
            // A bye (or the connection's end) ends the script.
            std::optional<Record> request = read_record(fd, milliseconds(30000));
            if (!request || (request->header_word & 0x40) == 0 || request->payload.size() < 520) {
                return;
            }
            const std::uint32_t code = get_u32(request->payload, 0);
            const std::uint32_t value = get_u32(request->payload, 4);
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                // Noted before the delay, so a request that the client gives up on is counted too.
                codes_.push_back(code);
            }
            std::this_thread::sleep_for(kDelay);
            Bytes answer;
            if (code == TARN_RESMGR_LIST_CHANNELS) {
                answer = message(TARN_RESMGR_ANSWER_LIST, 0);
                // The count stands at offset 8 and the channel numbers follow from offset 12, four
                // bytes each: the last one, i = 63, puts 64 at offset 264.
                put_u32(answer, 8, kListed);
                for (std::uint32_t i = 0; i < kListed; ++i) {
                    put_u32(answer, 12 + 4 * i, i + 1);
                }
            } else if (code == TARN_RESMGR_GET_ITEM) {
                // "Other1" to "Other64" never equal "M1", so no name ends the registration early
                // as a duplicate.
                answer =
                    message(TARN_RESMGR_ANSWER_ITEM, value, "", "Other" + std::to_string(value));
            } else {
                answer =
                    message(TARN_RESMGR_ANSWER_DONE, code == TARN_RESMGR_OPEN_CHANNEL ? 65 : value);
            }
            send_all(fd, data_record(request->header_word, answer));
        }
    }

    std::mutex mutex_;
    std::vector<std::uint32_t> codes_;
    // Declared last, so it is built after the mutex and the list that its script uses, and
    // destroyed before them.
    tarn::resmgr::testing::ScriptedServer server_;
};

TEST(MasterConfigSlowResourceManager, TheRegistrationRunsOutOfTimeAndSaysWhichRequestWasSlow)
{
    SlowResourceManager manager;
    point_settings_at(manager.endpoint(), 0);
    MasterStage stage;
    ASSERT_EQ(stage.start(-1, {masterconfig_module_entry, master_context_word_module_entry}),
              TARN_S_OK);
    // Begins after the start, so that the log holds only what the registration says.
    const LogCapture capture;
    const auto began = std::chrono::steady_clock::now();
    MasterStage::Master* master = nullptr;
    const TARN_RESULT result = stage.create("M1", &master);
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - began)
                                .count();
    const std::string log = capture.text();
    EXPECT_EQ(capture.count(TARN_LOG_ERROR, {"registering master \"M1\""}), 1u) << log;
    EXPECT_EQ(result, TARN_E_CALL_TIMEOUT);
    // The limit is 5 s for the registration as a whole.
    EXPECT_GE(elapsed_ms, 4000);
    // Seven answers take 4.9 s, so the limit falls during the eighth request. The bounds of 4 s
    // and 8 s leave room for a loaded machine and still lie far below 46 s.
    EXPECT_LT(elapsed_ms, 8000) << "the registration outlived its limit";
    // The log names the master, the request that got no answer and the slowest one.
    EXPECT_NE(log.find("registering master \"M1\" at the resource manager " + manager.endpoint()),
              std::string::npos)
        << log;
    const std::size_t unanswered = log.find("\"get MASTER_CONFIG of channel ");
    EXPECT_NE(unanswered, std::string::npos) << log;
    EXPECT_GT(log.find("\" got no answer in time", unanswered), unanswered) << log;
    EXPECT_NE(log.find("the slowest request was \""), std::string::npos) << log;
    stage.stop();
    // Nothing was opened for the master: its time ran out while the names were read.
    const std::vector<std::uint32_t> codes = manager.codes();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), TARN_RESMGR_LIST_CHANNELS);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), TARN_RESMGR_OPEN_CHANNEL), 0);
    // 65 would mean that the list and all 64 names were asked for; within 5 s only about eight
    // requests go out.
    EXPECT_LT(codes.size(), 1 + SlowResourceManager::kListed);
    point_settings_at("127.0.0.1:5200", 0);
}

} // namespace
