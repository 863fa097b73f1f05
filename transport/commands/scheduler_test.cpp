// The scheduler's arithmetic and its answer check: the byte budget of a cycle time and the cost
// of a frame, the default time-outs of cyclic operation, the range of the maximum frame size, and
// a received frame checked against its list and copied to the commands, case by case.
#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "transport/commands/commands.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Each whole microsecond of the cycle buys 12 bytes, and the rest is dropped: 999999 ns are 999
// µs, so 999 * 12 = 11988, while 999 ns buy nothing.
TEST(SchedulerBudget, CycleTimesAndFrameCosts)
{
    // The row of all ones is a case of its own. The plain sum over its low 32 bits would give
    // 4294967 * 12 = 51539604, but the expected budget is the largest 32-bit value.
    const struct {
        std::uint64_t cycle_time;
        std::uint32_t budget;
    } budgets[] = {
        {1000000, 12000},
        {999999, 11988},
        {999, 0},
        {1000, 12},
        {~std::uint64_t{0}, 0xFFFFFFFFu},
        // Only the low 32 bits of the cycle time count.
        {(std::uint64_t{1} << 32) + 2000, 24},
    };
    for (const auto& c : budgets) {
        EXPECT_EQ(scheduler_budget_of(c.cycle_time), c.budget) << c.cycle_time;
    }
    // A frame costs its list size plus 16 bytes, times the number of entries: 2 * (1514 + 16) =
    // 3060 and 1 * (166 + 16) = 182. No entries cost nothing, whatever the size.
    const struct {
        std::uint32_t entries;
        std::uint32_t list_size;
        std::uint64_t cost;
    } costs[] = {{2, 1514, 3060}, {1, 1514, 1530}, {1, 166, 182}, {0, 100, 0}};
    for (const auto& c : costs) {
        EXPECT_EQ(scheduler_frame_cost(c.entries, c.list_size), c.cost)
            << c.entries << " x " << c.list_size;
    }
}

TEST(SchedulerCyclicTimeouts, CyclesOrMicroseconds)
{
    // A microsecond value other than 0 replaces the cycle count: 2500 µs give 2500000 ns instead
    // of 4 cycles of 1 ms. Only the transferring time-out counted in cycles has the 50 ms floor;
    // the queueing one stays at 4 ms.
    const struct {
        std::uint32_t queueing_us;
        std::uint32_t transferring_us;
        std::uint64_t cycle_time;
        std::uint64_t queueing;
        std::uint64_t transferring;
    } cases[] = {
        // 4 cycles of 1 ms queue, 2 cycles are raised to 50 ms.
        {0, 0, 1000000, 4000000, 50000000},
        // The microsecond key is taken as it is, not raised.
        {0, 3000, 1000000, 4000000, 3000000},
        {2500, 0, 1000000, 2500000, 50000000},
        // 2 cycles of 40 ms are 80 ms.
        {0, 0, 40000000, 160000000, 80000000},
    };
    for (const auto& c : cases) {
        // A fresh state for each row, so that a microsecond value of one row cannot decide the
        // next.
        TARN_SCHEDULER_STATE state{};
        state.queueing_cycles = 4;
        state.transferring_cycles = 2;
        state.queueing_microseconds = c.queueing_us;
        state.transferring_microseconds = c.transferring_us;
        EXPECT_EQ(scheduler_cyclic_queueing_timeout(&state, c.cycle_time), c.queueing);
        EXPECT_EQ(scheduler_cyclic_transferring_timeout(&state, c.cycle_time), c.transferring);
    }
}

// A size the wire cannot carry (an Ethernet frame of more than 1514 bytes), or one that leaves no
// room for a datagram (the frame limits would wrap below 0), is refused and the size kept.
TEST(SchedulerMaxFrameSize, OutsideTheRangeIsRefused)
{
    // The smallest size taken, 28, is the 16 header bytes plus the 12 bytes of a datagram without
    // data. One less is refused, as is 1515 at the upper end.
    const struct {
        std::uint32_t size;
        bool taken;
    } cases[] = {{1000, true}, {1514, true},         {28, true}, {1515, false}, {1536, false},
                 {27, false},  {0xFFFFFFFFu, false}, {0, false}, {2063, false}, {70000, false}};
    for (const auto& c : cases) {
        TARN_SCHEDULER_STATE state{};
        // 777 lies inside the accepted range but is the size of no row, so a refused call that
        // still wrote the field would show.
        state.max_frame_size = 777;
        EXPECT_EQ(scheduler_set_max_frame_size(&state, c.size),
                  c.taken ? TARN_S_OK : TARN_E_INVALID_ARGUMENTS)
            << c.size;
        EXPECT_EQ(state.max_frame_size, c.taken ? c.size : 777u) << c.size;
    }
}

// ---- the answer check ---------------------------------------------------------------------------

struct Completed {
    std::vector<std::uint8_t> data;
};

// Keeps the first data byte of each completed command, so the vector tells which commands
// completed, in which order and how often. It reads data[0], so a command under test needs at
// least one byte of data.
void on_completion(TARN_ENV*, void* context, std::uint8_t* data, std::uint32_t, std::uint32_t)
{
    static_cast<Completed*>(context)->data.push_back(data[0]);
}

// A list of commands of the given data lengths and the frame of their answer in one or more
// buffers, each datagram whole in one buffer.
struct Answer {
    // These two stay first: the constructor sizes the other vectors from them, and members are
    // initialised in the order of their declaration.
    std::vector<std::uint32_t> lengths;
    std::vector<std::uint32_t> split; // the datagram index each further buffer starts with
    std::vector<TARN_COMMAND> commands;
    std::vector<TARN_TRANSFER> members;
    TARN_COMMAND_LIST list{};
    std::vector<std::array<std::uint8_t, 1600>> storage;
    std::vector<TARN_FRAME_BUFFER> buffers;
    // Starts at 0xFFFF, which no datagram here carries, so a working counter that was not copied
    // can be told from one that was.
    std::vector<std::uint16_t> wkc;
    // Room for 64 data bytes per command; a longer data length in a case would write past it.
    std::vector<std::array<std::uint8_t, 64>> read;
    TARN_FRAME_BUFFER attached{};
    Completed completed;

    // Builds the list and its matching answer side by side. The records point into the vectors and
    // at the completed member, so the vectors must not grow afterwards and the object must not be
    // copied or moved.
    Answer(std::vector<std::uint32_t> data_lengths, std::vector<std::uint32_t> splits)
        : lengths(std::move(data_lengths)), split(std::move(splits)), commands(lengths.size()),
          members(lengths.size()), storage(split.size() + 1), buffers(split.size() + 1),
          wkc(lengths.size(), 0xFFFF), read(lengths.size())
    {
        list.kind = TARN_COMMAND_KIND_LIST;
        // The list size counts the 16 header bytes once and then each command with its 12 bytes of
        // overhead: lengths 2, 4 and 1 give 16 + 14 + 16 + 13 = 59.
        list.size = TARN_FRAME_HEADER_BYTES;
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            TARN_COMMAND& command = commands[i];
            command.size = lengths[i] + TARN_DATAGRAM_OVERHEAD_BYTES;
            command.command_type = 7;
            command.read_destination = read[i].data();
            command.wkc_destination = &wkc[i];
            command.completion = on_completion;
            command.completion_context = &completed;
            members[i].carried = &command;
            members[i].link = i + 1 < lengths.size() ? &members[i + 1] : nullptr;
            list.size += command.size;
        }
        list.members = members.data();
        std::size_t buffer = 0;
        std::uint32_t position = TARN_FRAME_HEADER_BYTES;
        // The EtherCAT length counts the datagrams without the 16 bytes in front of them: 59 - 16
        // = 43 for lengths 2, 4 and 1.
        tarn::base::write_frame_header(storage[0].data(),
                                       static_cast<std::uint16_t>(list.size - 16));
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            // Closes the current buffer before datagram i. With lengths 2, 4, 1 and split {1} the
            // first buffer ends at 16 + 14 = 30 bytes, and the second holds 16 + 13 = 29 and has
            // no frame header.
            if (buffer < split.size() && split[buffer] == i) {
                buffers[buffer].length = position;
                ++buffer;
                position = 0;
            }
            std::uint8_t* datagram = storage[buffer].data() + position;
            // More-follows is set on each datagram but the last; the answer check compares it with
            // the list.
            tarn::base::write_datagram_header(
                datagram, 7, 0, static_cast<std::uint16_t>(lengths[i]), i + 1 < lengths.size());
            // The first data byte and the working counter behind the data both depend on the
            // index, so data or a counter delivered to the wrong command is noticed.
            datagram[10] = static_cast<std::uint8_t>(0xA0 + i);
            tarn::base::store_u16(datagram + 10 + lengths[i], static_cast<std::uint16_t>(i + 3));
            position += lengths[i] + TARN_DATAGRAM_OVERHEAD_BYTES;
        }
        buffers[buffer].length = position;
        for (std::size_t b = 0; b < buffers.size(); ++b) {
            buffers[b].capacity = 1600;
            buffers[b].data = storage[b].data();
            buffers[b].next = b + 1 < buffers.size() ? &buffers[b + 1] : nullptr;
        }
        buffers.back().flags = TARN_FRAME_FLAG_END_OF_FRAME;
    }
    // Cuts the frame of one buffer into buffers at the given byte offsets, datagrams or not.
    void resplit(const std::vector<std::uint32_t>& cuts)
    {
        // Copied out first, because the assign below replaces the storage. The frame must still
        // lie in one buffer, and the cuts must rise and stay within its length. The split list is
        // not updated, so datagram() does not know the new layout.
        const std::array<std::uint8_t, 1600> whole = storage[0];
        const std::uint32_t total = buffers[0].length;
        storage.assign(cuts.size() + 1, {});
        buffers.assign(cuts.size() + 1, TARN_FRAME_BUFFER{});
        std::uint32_t from = 0;
        for (std::size_t b = 0; b < buffers.size(); ++b) {
            const std::uint32_t to = b < cuts.size() ? cuts[b] : total;
            std::memcpy(storage[b].data(), whole.data() + from, to - from);
            buffers[b].length = to - from;
            buffers[b].capacity = 1600;
            buffers[b].data = storage[b].data();
            buffers[b].next = b + 1 < buffers.size() ? &buffers[b + 1] : nullptr;
            from = to;
        }
        buffers.back().flags = TARN_FRAME_FLAG_END_OF_FRAME;
    }
    std::uint8_t* datagram(std::size_t i)
    {
        // Walks the layout the constructor made: the position starts behind the frame header and
        // falls back to 0 where a further buffer begins. With split {2}, datagram 2 is at the
        // start of the second buffer.
        std::size_t buffer = 0;
        std::uint32_t position = TARN_FRAME_HEADER_BYTES;
        for (std::size_t k = 0; k < i; ++k) {
            position += lengths[k] + TARN_DATAGRAM_OVERHEAD_BYTES;
            if (buffer < split.size() && split[buffer] == k + 1) {
                ++buffer;
                position = 0;
            }
        }
        return storage[buffer].data() + position;
    }
};

TEST(SchedulerAnswerCheck, CopiesAnAnswerThatMatchesWholeAndNothingOfOneThatDoesNot)
{
    // Each row may damage a matching answer in one place and names the expected result. The
    // failing rows deliver 0 commands even when the datagrams before the damage are intact, so the
    // check has to finish before the first copy.
    const struct {
        const char* name;
        std::vector<std::uint32_t> lengths;
        std::vector<std::uint32_t> split;
        void (*spoil)(Answer&);
        TARN_RESULT result;
        std::size_t delivered;
    } cases[] = {
        {"whole", {2, 4, 1}, {}, nullptr, TARN_S_OK, 3},
        {"second datagram starts the second buffer", {2, 4, 1}, {1}, nullptr, TARN_S_OK, 3},
        {"second datagram goes on in the second and third buffer",
         {2, 40, 1},
         {},
         [](Answer& a) {
             // The second datagram covers bytes 30 to 81. The cuts at 50 and 75 both fall into its
             // data, leaving 20, 25 and 7 of its 52 bytes in the three buffers, the working
             // counter in the last.
             a.resplit({16 + 14 + 20, 16 + 14 + 45});
         },
         TARN_S_OK,
         3},
        {"EtherCAT length one short",
         {2, 4},
         {},
         [](Answer& a) {
             // The length field follows the 14 bytes of the Ethernet header and shares its 16 bits
             // with the EtherCAT type, hence the 0x1000. For lengths 2 and 4 it becomes 29 instead
             // of 30.
             tarn::base::store_u16(a.storage[0].data() + 14,
                                   static_cast<std::uint16_t>((a.list.size - 17) | 0x1000));
         },
         TARN_E_FRAME_SIZE,
         0},
        {"frame shorter than the list",
         {2, 4},
         {},
         [](Answer& a) { a.buffers[0].length -= 1; },
         TARN_E_FRAME_SIZE,
         0},
        {"second datagram of another length",
         {2, 4, 1},
         {},
         [](Answer& a) { a.datagram(1)[6] = 3; },
         TARN_E_COMMAND_LENGTH,
         0},
        {"last datagram of another command",
         {2, 4, 1},
         {},
         [](Answer& a) { a.datagram(2)[0] = 8; },
         TARN_E_INVALID_COMMAND_TYPE,
         0},
        {"more-follows on the last datagram",
         {2, 4, 1},
         {},
         [](Answer& a) { a.datagram(2)[7] |= 0x80; },
         TARN_E_FRAME_INTERNAL_DATA,
         0},
        {"more-follows missing on the first datagram",
         {2, 4, 1},
         {},
         [](Answer& a) { a.datagram(0)[7] &= 0x7F; },
         TARN_E_FRAME_INTERNAL_DATA,
         0},
        {"answer ends before the last datagram",
         {2, 4, 1},
         {2},
         [](Answer& a) {
             // Enough bytes came (an attached block counts), but the buffer that should hold the
             // last datagram is cut.
             a.buffers[1].length = 2;
             // The buffers hold 46 + 2 = 48 bytes, short of the list's 59. With the attached 20
             // the sum is 68, so the size alone does not give the answer away and the walk over
             // the datagrams has to find the cut.
             a.attached.length = 20;
             a.buffers[0].attached = &a.attached;
         },
         TARN_E_FRAME_INTERNAL_DATA,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, since the damage changes buffers and lengths in place.
        Answer answer(c.lengths, c.split);
        if (c.spoil != nullptr) {
            c.spoil(answer);
        }
        EXPECT_EQ(scheduler_copy_answer(nullptr, &answer.list, answer.buffers.data(), 0, 1),
                  c.result);
        // Stops the test here on a wrong count, because the loop below indexes the vector up to
        // the expected one.
        ASSERT_EQ(answer.completed.data.size(), c.delivered);
        for (std::size_t i = 0; i < c.delivered; ++i) {
            EXPECT_EQ(answer.completed.data[i], 0xA0 + i) << "each in order, once";
            EXPECT_EQ(answer.read[i][0], 0xA0 + i);
            EXPECT_EQ(answer.wkc[i], i + 3);
        }
        for (std::size_t i = c.delivered; i < c.lengths.size(); ++i) {
            EXPECT_EQ(answer.wkc[i], 0xFFFF) << "nothing of a frame that fails";
        }
    }
}

} // namespace
