// A hostile segment for the tests: a responder of the test's own stands on the wire between the
// master and tarn-sim, forwards every frame the master sends to the simulated segment and spoils
// the segment's answers in the way a test asks, for as long as it asks, then answers correctly
// again. The spoiling is a table of mutations (frames, datagrams, working counters, registers,
// SII and mailbox) and a few hooks through which a test rewrites datagrams, SII words or a slave's
// mailbox answers itself.
//
// Mutator: the spoiling alone, on frames in memory (no sockets), so that it is tested on its own.
// Responder: two AF_PACKET sockets, the master's side and the segment's, and the threads that
//   forward, spoil and flood.
// HostileSegment: the wire of one test run: two network namespaces with names of that run's own,
//   the master's end of a veth pair in one, the responder and tarn-sim in the other (joined by a
//   second pair there), torn down again by the destructor.
#pragma once

#include "pktdrv/raw_socket.h"
#include "pktdrv/tests/netns.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarn_test::hostile {

// Whether the process's resident memory tells what the master holds. Under AddressSanitizer the
// freed blocks wait in its quarantine and ThreadSanitizer keeps shadow memory of its own, so the
// resident size there grows with the traffic whatever the master keeps: memory is judged in the
// plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentMemoryIsTheMasters = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kResidentMemoryIsTheMasters = false;
#else
inline constexpr bool kResidentMemoryIsTheMasters = true;
#endif
#else
inline constexpr bool kResidentMemoryIsTheMasters = true;
#endif


using Bytes = std::vector<std::uint8_t>;

// What the responder does to the segment's answers.
enum class Kind : std::uint8_t {
    none,
    // frames
    ecat_length_larger,  // the EtherCAT header's length runs past the frame
    ecat_length_smaller, // the EtherCAT header's length stops short of the datagrams
    ecat_length_7ff,     // the EtherCAT header's length is 0x7FF
    truncated,           // the frame is cut in its last datagram
    junk,                // the answer is replaced by random bytes behind an EtherCAT header
    foreign,             // a frame of indices the master never sent goes ahead of the answer
    duplicate,           // every answer comes twice
    flood,               // `rate` junk frames a second beside the right answers
    // datagrams
    datagram_past_frame,  // the last datagram's length runs past the frame
    datagram_short,       // the first datagram's length stops short
    more_follows_on_last, // the last datagram says that another follows
    // working counters (of the datagrams that `match` selects)
    wkc_fixed,  // set to `value`
    wkc_random, // random
    // registers (of the datagrams that `match` selects)
    al_status_state,     // AL status 0x0130 reads the state `value` (error bit kept)
    al_status_error,     // AL status shows the error indication, 0x0134 a random code
    station_changes,     // the station address 0x0010 reads another value at every read
    identity_changes,    // the SII identity words (vendor, product, revision, serial) change
    slave_count_changes, // a BRD's working counter is one more or one less at every answer
    // mailbox
    mailbox_type_0f, // every mailbox answer carries the type 0x0F
};

struct MutationInfo {
    Kind kind;
    const char* name;  // on the command line of tarn-hostile and in test names
    const char* group; // frame, datagram, wkc, register, mailbox
    const char* what;
};

// Every mutation, in the order of Kind, none first.
const std::vector<MutationInfo>& mutations();
const MutationInfo* find_mutation(std::string_view name);
const MutationInfo& info(Kind kind);

// Which datagrams a datagram-level mutation touches: every one where a field is -1.
struct Match {
    int command = -1; // Cmd (base::Command)
    int reg = -1;     // a register offset that the datagram's ADO and Len cover
    int address = -1; // ADP of a position- or station-addressed command as the master sent it
                      // (0 - position, or a station address); broadcasts never match it
};

struct Mutation {
    Kind kind = Kind::none;
    Match match;
    std::uint32_t value = 0; // wkc_fixed: the working counter; al_status_state: the state
    std::uint32_t rate = 0;  // flood: junk frames a second
};

// One datagram of an answer, as a hook sees it: the answer's data and working counter may be
// changed in place.
struct Datagram {
    std::uint8_t command;
    std::uint16_t address;    // ADP as the master sent it
    std::uint16_t offset;     // ADO
    std::uint8_t* data;       // the answer's data
    const std::uint8_t* sent; // the data as the master sent it
    std::size_t length;
    std::uint16_t wkc;
};
using DatagramHook = std::function<void(Datagram&)>;

// An answer of a slave's SII interface: the data register 0x0508 read after the master asked
// for `word`, at the slave it addressed so (APxx: by_position and address 0 - position).
struct SiiAnswer {
    bool by_position;
    std::uint16_t address;
    std::uint32_t word;
    std::uint8_t* data;
    std::size_t length; // 4 or 8 bytes
};
using SiiHook = std::function<void(SiiAnswer&)>;

// A packet read from a slave's read mailbox (SyncManager 1, as the master configured it), with
// the last packet the master wrote to its write mailbox (SyncManager 0). The hook rewrites the
// packet in place, header and data, within the read mailbox's size.
struct MailboxAnswer {
    std::uint16_t station;
    const Bytes& request; // empty before the first write
    std::uint8_t* packet;
    std::size_t size;
};
using MailboxHook = std::function<void(MailboxAnswer&)>;

// A junk frame of the flood and of `junk`: EtherCAT's EtherType and header type, random bytes
// after them, `length` bytes long (at least the frame header).
Bytes junk_frame(std::mt19937& random, std::size_t length);

class Mutator {
public:
    Mutator();

    // The mutation from now on (Kind::none answers correctly again); the hooks stay.
    void set(const Mutation& mutation);
    Mutation current() const;
    void set_datagram_hook(DatagramHook hook);
    void set_sii_hook(SiiHook hook);
    void set_mailbox_hook(MailboxHook hook);

    // A frame the master sent (what the answer is compared with, and where the SII addresses,
    // the mailboxes' places and the requests are learnt).
    void sent(const Bytes& frame);
    // The segment's answer to a sent frame: the frames that go back to the master, in order
    // (none, the answer, or more).
    std::vector<Bytes> answer(Bytes frame);

    std::uint64_t spoiled() const { return spoiled_.load(); }

private:
    // What the master told one slave, by how it addressed it (see key()).
    struct SlaveTrack {
        std::uint32_t sii_word = 0;
        std::uint16_t sm0_start = 0, sm0_length = 0, sm1_start = 0, sm1_length = 0;
        Bytes request;
    };
    void learn(std::uint8_t command, std::uint16_t address, std::uint16_t offset,
               const std::uint8_t* data, std::size_t length);
    void registers(const Mutation& m, std::uint8_t command, std::uint16_t address,
                   std::uint16_t offset, std::uint8_t* data, std::size_t length, std::uint8_t* wkc);

    mutable std::mutex lock_;
    Mutation mutation_;
    DatagramHook datagram_hook_;
    SiiHook sii_hook_;
    MailboxHook mailbox_hook_;
    std::array<Bytes, 256> sent_; // by the index of the frame's first datagram
    std::map<std::uint32_t, SlaveTrack> slaves_;
    std::mt19937 random_;
    std::uint32_t counter_ = 0;
    std::atomic<std::uint64_t> spoiled_{0};
};

// The responder on two interfaces of the calling thread's namespace (or of `ns`, which its
// threads enter): master_side faces the master, segment_side tarn-sim.
class Responder {
public:
    Responder() = default;
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    bool start(const std::string& master_side, const std::string& segment_side, std::string& error,
               const std::string& ns = "");
    void stop();

    // Spoils the answers as the mutation says for `how_long`, then answers correctly again.
    void mutate(const Mutation& mutation, std::chrono::milliseconds how_long);
    // Spoils them until the next mutate() or clear().
    void mutate(const Mutation& mutation);
    void clear();
    // Whether a mutation is still in force.
    bool mutating() const;

    Mutator& mutator() { return mutator_; }
    std::uint64_t forwarded() const { return forwarded_.load(); }
    std::uint64_t answered() const { return answered_.load(); }
    std::uint64_t flooded() const { return flooded_.load(); }

private:
    void serve();
    void flood();

    Mutator mutator_;
    int master_fd_ = -1;
    int segment_fd_ = -1;
    std::thread server_;
    std::thread flooder_;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> until_ns_{0}; // steady clock; 0: no end
    std::atomic<std::uint64_t> forwarded_{0};
    std::atomic<std::uint64_t> answered_{0};
    std::atomic<std::uint64_t> flooded_{0};
    tarn::pktdrv::RawSocket master_socket_;
    tarn::pktdrv::RawSocket segment_socket_;
};

// The wire of one test run (see the top of the file). start() answers why this machine cannot
// (not root, no ip tool, no namespaces): the test is skipped then; empty when everything runs.
class HostileSegment {
public:
    HostileSegment() = default;
    ~HostileSegment();
    HostileSegment(const HostileSegment&) = delete;
    HostileSegment& operator=(const HostileSegment&) = delete;

    // tarn-sim (its path) serves the segment file with the options; the calling thread enters
    // the master's namespace, whose loopback is up (the resource manager is reached there).
    std::string start(const std::string& tarn_sim, const std::string& segment_file,
                      const std::vector<std::string>& sim_options = {});
    void stop();

    const std::string& master_interface() const { return master_if_; }
    const std::string& master_namespace() const { return master_ns_; }
    const std::string& segment_namespace() const { return segment_ns_; }
    Responder& responder() { return responder_; }
    const std::string& sim_output() const;

private:
    std::string master_ns_, segment_ns_;
    std::string master_if_, responder_master_if_, responder_segment_if_, sim_if_;
    int home_fd_ = -1;
    Responder responder_;
    tarn::pktdrv::test::ChildProcess sim_;
};

} // namespace tarn_test::hostile
