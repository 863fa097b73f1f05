// The master against a hostile segment: with the slaves in OP, the responder between the master
// and tarn-sim spoils the answers in one way for a few seconds, then answers correctly again.
// Whatever it sent, the master neither crashes nor hangs (it answers its exports throughout and its
// frames are answered again afterwards), its memory returns to its level, its event trace file
// holds a bounded number of lines however many spoiled answers came (events of one cause are
// counted, not repeated), and every slave is back in OP within 5 s without the application's help.
// Skipped where veth and network namespaces are not allowed.
#include "base/ethercat_wire.h"
#include "tests/hostile/hostile_master.h"

#include <atomic>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <memory>

namespace {

using namespace tarn_test::hostile;
using namespace std::chrono_literals;
namespace base = tarn::base;

constexpr auto kSpoilFor = 3s;
// Back in OP after the answers are right again, without the application's help.
constexpr auto kRecovery = 5s;
// The events one cause may leave in the trace file per second of spoiling: a raise when it
// starts and one with the count per interval, for the few causes a spoiled answer touches, and the
// state changes on the way down and back.
constexpr std::size_t kTraceLinesPerSecond = 60;
// What the process may hold more after a second round of a case than after the first (allocator
// caches), far below what a leak per spoiled answer grows to in a round.
constexpr std::uint64_t kMemorySlack = 2u << 20;

// What the master must be doing for a lie to be told at all: the bus scan reads the registers and
// the SII only when auto-recovery scans, and a slave's mailbox answers only what it is asked.
enum class Provoke { nothing, scan, mailbox };

struct Case {
    const char* name;
    Mutation mutation;
    Provoke provoke;
    // The event (its code as the trace writes it) that says what the lie was, once; null where
    // nothing needs saying beyond the frames' own errors.
    const char* reported = nullptr;
};

// The drive, the fifth slave: its ADP by position as the master sends it, and its station address.
constexpr int kDrivePosition = 0x10000 - 4;
constexpr std::uint16_t kDriveStation = 1005;

const Case kCases[] = {
    {"EcatLengthLarger", {Kind::ecat_length_larger, {}, 0, 0}, Provoke::nothing},
    {"EcatLengthSmaller", {Kind::ecat_length_smaller, {}, 0, 0}, Provoke::nothing},
    {"EcatLength7ff", {Kind::ecat_length_7ff, {}, 0, 0}, Provoke::nothing},
    {"Truncated", {Kind::truncated, {}, 0, 0}, Provoke::nothing},
    {"Junk", {Kind::junk, {}, 0, 0}, Provoke::nothing},
    {"Foreign", {Kind::foreign, {}, 0, 0}, Provoke::nothing},
    {"Duplicate", {Kind::duplicate, {}, 0, 0}, Provoke::nothing},
    {"Flood", {Kind::flood, {}, 0, 20000}, Provoke::nothing},
    {"DatagramPastFrame", {Kind::datagram_past_frame, {}, 0, 0}, Provoke::nothing},
    {"DatagramShort", {Kind::datagram_short, {}, 0, 0}, Provoke::nothing},
    {"MoreFollowsOnLast", {Kind::more_follows_on_last, {}, 0, 0}, Provoke::nothing},
    {"BrdWkc2005", {Kind::wkc_fixed, {base::BRD, -1, -1}, 2005, 0}, Provoke::nothing},
    {"WkcRandom", {Kind::wkc_random, {}, 0, 0}, Provoke::nothing},
    {"DriveAlStatusInit",
     {Kind::al_status_state, {base::APRD, 0x0130, kDrivePosition}, 1, 0},
     Provoke::scan},
    {"AlStatusErrorRandomCodes", {Kind::al_status_error, {}, 0, 0}, Provoke::nothing},
    {"StationAddressesChange", {Kind::station_changes, {}, 0, 0}, Provoke::scan, "20280003"},
    {"IdentitiesChange", {Kind::identity_changes, {}, 0, 0}, Provoke::scan},
    {"SlaveCountChanges", {Kind::slave_count_changes, {base::BRD, -1, -1}, 0, 0}, Provoke::nothing},
    {"MailboxType0F", {Kind::mailbox_type_0f, {}, 0, 0}, Provoke::mailbox, "101F000A"},
};

// Lines of the trace file by event code (the second column).
std::map<std::string, std::size_t> by_code(const std::vector<std::string>& lines)
{
    std::map<std::string, std::size_t> codes;
    for (const std::string& line : lines) {
        const std::size_t open = line.find('[');
        const std::size_t close = line.find(']');
        if (open != std::string::npos && close != std::string::npos && close > open) {
            ++codes[line.substr(open + 1, close - open - 1)];
        }
    }
    return codes;
}

std::string summary(const std::map<std::string, std::size_t>& codes)
{
    std::string text;
    for (const auto& [code, count] : codes) {
        text += code + " x" + std::to_string(count) + "\n";
    }
    return text;
}

class HostileSegmentMaster : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        const std::string folder = ::testing::TempDir() + "tarn_hostile_" +
                                   std::to_string(::getpid()) + "_" + GetParam().name;
        // Errors and warnings only: the information events of every cycle are not what is counted.
        const std::string why_not = master_.start("Hostile", folder, "trace.eh.severity=3\n");
        if (why_not.rfind("skipped", 0) == 0) {
            GTEST_SKIP() << why_not;
        }
        ASSERT_EQ(why_not, "");
    }
    void TearDown() override { master_.stop(); }

    // Spoils the answers for kSpoilFor while the application keeps asking the master for its
    // state; the longest of those calls.
    std::chrono::milliseconds spoil()
    {
        if (GetParam().provoke == Provoke::scan) {
            // A slave missing from the count for a moment: auto-recovery scans the bus while
            // the lie is told.
            auto left = std::make_shared<std::atomic<int>>(50);
            master_.responder().mutator().set_datagram_hook([left](Datagram& d) {
                if (d.command == base::BRD && d.wkc > 1 && left->fetch_sub(1) > 0) {
                    --d.wkc;
                }
            });
        }
        master_.responder().mutate(GetParam().mutation, kSpoilFor);
        std::chrono::milliseconds longest{0};
        while (master_.responder().mutating()) {
            const auto before = std::chrono::steady_clock::now();
            (void)master_.master_state();
            (void)master_.slave_state(4);
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - before));
            if (GetParam().provoke == Provoke::mailbox) {
                (void)master_.sdo_upload(kDriveStation, 0x1000, 0, 2000);
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        master_.responder().mutator().set_datagram_hook(nullptr);
        return longest;
    }

    HostileMaster master_;
};

TEST_P(HostileSegmentMaster, NeitherCrashesNorHangsKeepsItsMemoryAndTraceBoundedAndRecovers)
{
    // Settled in OP: the trace's length before.
    std::this_thread::sleep_for(500ms);
    const std::uint64_t trace_before = master_.trace_size();
    (void)master_.frames();

    EXPECT_LT(spoil(), 2000ms) << "the master's exports were held while the answers were spoiled";
    EXPECT_GT(master_.responder().mutator().spoiled() + master_.responder().flooded(), 0u)
        << "the responder spoiled nothing";

    // Every slave back in OP within 5 s once the answers are right again, the application asking
    // nothing: its error acknowledged where its watchdog took it to SAFE-OP, then the transition.
    EXPECT_TRUE(HostileMaster::within(kRecovery, [&] { return master_.all_in_op(); }))
        << master_.states();

    // The cycle goes on: the master's frames are answered again (a hundred of them within a few
    // seconds, a bound that a loaded machine under the sanitizers keeps as well).
    (void)master_.frames();
    Frames after;
    (void)HostileMaster::within(kRecovery, [&] {
        const Frames more = master_.frames();
        after.sent += more.sent;
        after.answered += more.answered;
        return after.answered > 100u;
    });
    EXPECT_GT(after.answered, 100u) << "sent " << after.sent;

    // Let whatever the master does about it settle, then the trace.
    std::this_thread::sleep_for(kRecovery);
    const std::vector<std::string> lines = master_.trace_lines(trace_before);
    const std::size_t seconds = static_cast<std::size_t>(
        std::chrono::duration_cast<std::chrono::seconds>(kSpoilFor + 1s + kRecovery).count());
    EXPECT_LE(lines.size(), kTraceLinesPerSecond * seconds) << summary(by_code(lines));
    if (GetParam().reported != nullptr) {
        const std::map<std::string, std::size_t> codes = by_code(lines);
        const auto found = codes.find(GetParam().reported);
        EXPECT_TRUE(found != codes.end()) << "nothing says what the lie was\n" << summary(codes);
        // Once, and then once an interval with the count at most.
        if (found != codes.end()) {
            EXPECT_LE(found->second, 2 * seconds) << summary(codes);
        }
    }

    // The memory: what the first round made room for (a lied slave count is a scan table that
    // size, say) is there to be used again; a second round must not add to it. Where the resident
    // size is not the master's own (the sanitizers' builds), the second round would judge nothing.
    if (kResidentMemoryIsTheMasters) {
        const std::uint64_t memory = HostileMaster::resident();
        spoil();
        std::this_thread::sleep_for(kRecovery);
        EXPECT_LE(HostileMaster::resident(), memory + kMemorySlack);
    }
}

std::string name_of(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Mutations, HostileSegmentMaster, ::testing::ValuesIn(kCases), name_of);

} // namespace
