// The adapter orders of the matching over any lines the slave counts can report: the first byte
// chooses the number of adapters (1 to 5), one byte per adapter the channel its answers came back
// on (none, or any adapter, also one past the last). Whatever the lines, the orders must visit
// every permutation of the adapters exactly once, each a chain through every adapter, and the
// check of an order against the lines must end.
#include "topology/topology/topology.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tarn::topology;
    if (size < 1) {
        return 0;
    }
    const std::uint32_t count = 1u + data[0] % 5u;
    std::vector<TARN_TOPOLOGY_ADAPTER> entries(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        entries[i].number = i;
        const std::uint8_t line = 1 + i < size ? data[1 + i] : 0;
        entries[i].linked = static_cast<std::int32_t>(line % (count + 2)) - 1;
    }
    AdapterTable table{entries.data(), count, count, -1, nullptr, 0};
    std::uint32_t factorial = 1;
    for (std::uint32_t i = 2; i <= count; ++i) {
        factorial *= i;
    }
    std::uint32_t orders = 0;
    std::vector<std::uint32_t> seen_orders;
    while (next_adapter_order(&table) == TARN_S_OK) {
        if (++orders > factorial) {
            std::abort(); // an order came twice
        }
        std::uint32_t visited = 0;
        std::uint32_t code = 0;
        std::vector<bool> on_chain(count, false);
        for (const TARN_TOPOLOGY_ADAPTER* a = &entries[static_cast<std::uint32_t>(table.first)];
             a != nullptr; a = a->next) {
            const auto index = static_cast<std::uint32_t>(a - entries.data());
            if (index >= count || on_chain[index] || ++visited > count) {
                std::abort(); // not a chain through every adapter once
            }
            on_chain[index] = true;
            code = code * count + index;
        }
        if (visited != count) {
            std::abort();
        }
        for (const std::uint32_t earlier : seen_orders) {
            if (earlier == code) {
                std::abort();
            }
        }
        seen_orders.push_back(code);
        check_adapter_order(&table);
    }
    if (orders != factorial) {
        std::abort(); // an order was left out
    }
    return 0;
}
