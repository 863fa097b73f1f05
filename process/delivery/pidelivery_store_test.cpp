// The free-record store of deliveries: both forms give every record back once and answer an
// empty store with their code; the lock-free form hands records between two threads at full
// speed without a torn record (what the taker reads is all the giver wrote), and the stack keeps
// its records past its slots.
#include "core/os/queue.h"
#include "process/delivery/pidelivery_store.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Record {
    PiStoreLink link;
    std::uint64_t words[8]; // 64 bytes, all one sequence number when whole
};

Record* record_of(PiStoreLink* link)
{
    return reinterpret_cast<Record*>(link);
}

class Stores : public ::testing::Test {
protected:
    void SetUp() override { owns_nodes_ = TarnMessageQueueLFInit() == TARN_S_OK; }
    void TearDown() override
    {
        if (owns_nodes_) {
            TarnMessageQueueLFShutdown();
        }
    }
    bool owns_nodes_ = false;
};

// Every record put in comes out once, in any order; an empty store answers its code.
TEST_F(Stores, EveryRecordComesOutOnceAndAnEmptyStoreAnswersItsCode)
{
    struct Case {
        bool polled;
        std::uint32_t count;
        TARN_RESULT empty;
    };
    for (const Case& k : {Case{false, 4, TARN_E_BUSY}, Case{true, 4, TARN_E_NO_MEMORY},
                          Case{true, 100, TARN_E_NO_MEMORY}, Case{false, 100, TARN_E_BUSY}}) {
        SCOPED_TRACE(testing::Message() << "polled " << k.polled << ", " << k.count);
        PiStore store{};
        ASSERT_EQ(pistore_create(&store, k.polled, k.count), TARN_S_OK);
        std::vector<Record> records(k.count);
        for (Record& r : records) {
            ASSERT_EQ(pistore_put(&store, &r.link), TARN_S_OK);
        }
        std::set<PiStoreLink*> seen;
        for (std::uint32_t i = 0; i < k.count; ++i) {
            PiStoreLink* link = nullptr;
            ASSERT_EQ(pistore_take(&store, &link), TARN_S_OK);
            EXPECT_TRUE(seen.insert(link).second);
        }
        PiStoreLink* none = &records[0].link;
        EXPECT_EQ(pistore_take(&store, &none), k.empty);
        EXPECT_EQ(none, nullptr);
        // Put back and taken again: the stack's overflow links are cleared on the way out.
        for (Record& r : records) {
            ASSERT_EQ(pistore_put(&store, &r.link), TARN_S_OK);
        }
        for (std::uint32_t i = 0; i < k.count; ++i) {
            PiStoreLink* link = nullptr;
            ASSERT_EQ(pistore_take(&store, &link), TARN_S_OK);
            EXPECT_EQ(link->next, nullptr);
        }
        pistore_destroy(&store);
    }
}

// A giver takes a free record, writes it whole with its sequence number and hands it over; the
// taker checks it and gives it back. With the lock-free store on two threads at full speed, and
// with the stack in one thread, no record is ever seen half written.
TEST_F(Stores, AGiverAndATakerAtFullSpeedNeverSeeATornRecord)
{
    constexpr std::uint32_t kPool = 4;
    constexpr std::uint64_t kRounds = 200000;
    for (const bool polled : {false, true}) {
        SCOPED_TRACE(polled ? "stack" : "lock-free");
        PiStore free_store{};
        PiStore handed{};
        ASSERT_EQ(pistore_create(&free_store, polled, kPool), TARN_S_OK);
        ASSERT_EQ(pistore_create(&handed, polled, kPool), TARN_S_OK);
        std::vector<Record> records(kPool);
        for (Record& r : records) {
            ASSERT_EQ(pistore_put(&free_store, &r.link), TARN_S_OK);
        }
        std::atomic<std::uint64_t> torn{0};
        std::atomic<std::uint64_t> taken{0};
        auto give = [&](std::uint64_t& next) {
            PiStoreLink* link = nullptr;
            if (pistore_take(&free_store, &link) != TARN_S_OK) {
                return false;
            }
            for (std::uint64_t& w : record_of(link)->words) {
                w = next;
            }
            ++next;
            EXPECT_EQ(pistore_put(&handed, link), TARN_S_OK);
            return true;
        };
        auto take = [&] {
            PiStoreLink* link = nullptr;
            if (pistore_take(&handed, &link) != TARN_S_OK) {
                return false;
            }
            const Record* r = record_of(link);
            for (const std::uint64_t w : r->words) {
                if (w != r->words[0]) {
                    torn.fetch_add(1);
                }
            }
            taken.fetch_add(1);
            EXPECT_EQ(pistore_put(&free_store, link), TARN_S_OK);
            return true;
        };
        if (polled) {
            std::uint64_t next = 1;
            while (next <= kRounds) {
                give(next);
                if (next % 3 == 0) {
                    while (take()) {
                    }
                }
            }
            while (take()) {
            }
        } else {
            std::thread giver([&] {
                std::uint64_t next = 1;
                while (next <= kRounds) {
                    give(next);
                }
            });
            while (taken.load() < kRounds) {
                take();
            }
            giver.join();
        }
        EXPECT_EQ(torn.load(), 0u);
        EXPECT_EQ(taken.load(), kRounds);
        pistore_destroy(&handed);
        pistore_destroy(&free_store);
    }
}

} // namespace
