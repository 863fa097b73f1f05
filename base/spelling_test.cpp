// The distance of mistyped names from the names meant, and which of them count as slips.
#include "base/spelling.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using tarn::base::close_enough;
using tarn::base::kFarApart;
using tarn::base::spelling_distance;

TEST(Spelling, TheDistanceCountsEachSlipOnce)
{
    struct Case {
        const char* typed;
        const char* meant;
        std::size_t distance;
        bool slip;
    };
    // close_enough allows a quarter of the typed letters, at least one: PhysAdress has 10, so 10 /
    // 4 = 2 are allowed and 4 apart is no slip; the empty name is allowed 1 and is 6 apart.
    const Case cases[] = {
        {"Cyclic", "Cyclic", 0, true},
        {"Cylic", "Cyclic", 1, true},                                     // a letter left out
        {"Varaible", "Variable", 1, true},                                // two swapped
        {"memorypoolsize", "MemoryPoolSize", 0, true},                    // case alone
        {"ResourceManager.Locaton", "ResourceManager.Location", 1, true}, // left out
        {"scheduler.oflinecycle.nanoseconds", "scheduler.offlinecycle.nanoseconds", 1, true},
        {"PhysAdress", "PhysAddr", 4, false},
        {"Master", "Masters", 1, true},
        {"Slave", "Cyclic", 6, false},
        {"", "Cyclic", 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + " / " + c.meant);
        EXPECT_EQ(spelling_distance(c.typed, c.meant), c.distance);
        EXPECT_EQ(spelling_distance(c.meant, c.typed), c.distance) << "both ways alike";
        // Takes the distance from the table, not the computed one, so a wrong spelling_distance
        // does not also fail this check.
        EXPECT_EQ(close_enough(c.typed, c.distance), c.slip);
    }
    // 128 is the first length past the limit of 127, so the comparison gives up before it fills
    // its table.
    const std::string long_name(128, 'a');
    EXPECT_EQ(spelling_distance(long_name.c_str(), "a"), kFarApart);
}

} // namespace
