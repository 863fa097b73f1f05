// The matching's adapter orders and their check against the lines that the slave counts found:
// every permutation once, in ascending order, and which orders the lines allow.
#include "topology/topology/topology.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace tarn::topology;

struct Lines {
    std::vector<TARN_TOPOLOGY_ADAPTER> entries;
    AdapterTable table{};

    explicit Lines(const std::vector<std::int32_t>& linked) : entries(linked.size())
    {
        for (std::size_t i = 0; i < linked.size(); ++i) {
            entries[i].number = static_cast<std::uint32_t>(i);
            entries[i].linked = linked[i];
        }
        table = {entries.data(), static_cast<std::uint32_t>(entries.size()),
                 static_cast<std::uint32_t>(entries.size()), -1, nullptr, 0};
    }

    std::vector<std::uint32_t> chain() const
    {
        std::vector<std::uint32_t> order;
        for (const TARN_TOPOLOGY_ADAPTER* a = &entries[static_cast<std::size_t>(table.first)];
             a != nullptr; a = a->next) {
            order.push_back(a->number);
        }
        return order;
    }

    // Every order in turn, with whether the lines allow it.
    std::vector<std::pair<std::vector<std::uint32_t>, bool>> orders()
    {
        std::vector<std::pair<std::vector<std::uint32_t>, bool>> seen;
        while (next_adapter_order(&table) == TARN_S_OK) {
            seen.emplace_back(chain(), check_adapter_order(&table) == TARN_S_OK);
        }
        return seen;
    }
};

using Orders = std::vector<std::pair<std::vector<std::uint32_t>, bool>>;

TEST(AdapterOrders, EveryPermutationOnceInAscendingOrder)
{
    Lines three({0, 1, 2});
    const Orders seen = three.orders();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen.front().first, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(seen[1].first, (std::vector<std::uint32_t>{0, 2, 1}));
    EXPECT_EQ(seen.back().first, (std::vector<std::uint32_t>{2, 1, 0}));
    Lines one({0});
    EXPECT_EQ(one.orders().size(), 1u);
}

TEST(AdapterOrders, WhichOrdersTheLinesAllow)
{
    // Two open lines: both orders; a ring: both (its adapters side by side either way); an
    // adapter that saw no answer: only as the last.
    EXPECT_EQ(Lines({0, 1}).orders(), (Orders{{{0, 1}, true}, {{1, 0}, true}}));
    EXPECT_EQ(Lines({1, 0}).orders(), (Orders{{{0, 1}, true}, {{1, 0}, true}}));
    EXPECT_EQ(Lines({0, -1}).orders(), (Orders{{{0, 1}, true}, {{1, 0}, false}}));
    // A ring through adapters 0 and 2 with an open line on 1 between them is refused.
    const Orders ring_apart = Lines({2, 1, 0}).orders();
    for (const auto& [order, allowed] : ring_apart) {
        const bool apart = (order[0] == 0 && order[2] == 2) || (order[0] == 2 && order[2] == 0);
        EXPECT_EQ(allowed, !apart);
    }
}

} // namespace
