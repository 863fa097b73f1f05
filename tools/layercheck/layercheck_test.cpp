// The layering check on fixture trees: a clean tree has no finding; a tree with planted offences
// (upward includes and an upward service call among them) has exactly those, each with its file,
// line and edge; the blocks of the document are read as they are written.
#include "tools/layercheck/layercheck.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tarn::layercheck::Finding;
using tarn::layercheck::Rules;

Rules fixture_rules(const std::string& tree)
{
    std::ifstream stream(std::string(TARN_LAYERCHECK_FIXTURES) + "/" + tree +
                         "/docs/ARCHITECTURE.md");
    std::ostringstream text;
    text << stream.rdbuf();
    Rules rules;
    std::string error;
    EXPECT_TRUE(tarn::layercheck::parse_rules(text.str(), &rules, &error)) << error;
    return rules;
}

std::vector<std::string> check_fixture(const std::string& tree)
{
    std::vector<std::string> lines;
    for (const Finding& finding : tarn::layercheck::check_tree(
             std::string(TARN_LAYERCHECK_FIXTURES) + "/" + tree, fixture_rules(tree))) {
        lines.push_back(tarn::layercheck::format(finding));
    }
    return lines;
}

TEST(LayerCheck, ReadsLayersBottomFirstAndRules)
{
    const Rules rules = fixture_rules("clean");
    const std::vector<std::vector<std::string>> layers = {
        {"base"}, {"include/tarn"}, {"core/env"}, {"low"},
        {"mid", "sibling"}, {"high"}};
    EXPECT_EQ(rules.layers, layers);
    ASSERT_EQ(rules.rules.size(), 5u);
    EXPECT_EQ(rules.rules[0].key, "base");
    EXPECT_TRUE(rules.rules[0].allowed.empty());
    EXPECT_EQ(rules.rules[2].key, "side");
    EXPECT_EQ(rules.rules[2].allowed, (std::vector<std::string>{"base", "low"}));
    EXPECT_EQ(rules.rules[4].key, "*_test.cpp");
    EXPECT_EQ(rules.rules[4].allowed, (std::vector<std::string>{"stand"}));
}

TEST(LayerCheck, RefusesADocumentWithoutLayersOrWithABadRule)
{
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"no blocks at all\n", "no ```layers block"},
        {"```layers\n```\n", "no ```layers block"},
        {"```layers\nlow\n```\n```rules\nno colon here\n```\n",
         "a rule without \"folder:\": no colon here"},
    };
    for (const Case& c : cases) {
        Rules rules;
        std::string error;
        EXPECT_FALSE(tarn::layercheck::parse_rules(c.text, &rules, &error)) << c.text;
        EXPECT_EQ(error, c.error);
    }
}

TEST(LayerCheck, ACleanTreePasses)
{
    // Includes downward and within a layer, services used downward (an event of a lower layer
    // raised above it), services named only in comments and texts, the side folder's and the test
    // file's own rules, comments and angle includes.
    EXPECT_EQ(check_fixture("clean"), std::vector<std::string>{});
}

TEST(LayerCheck, EveryPlantedOffenceIsNamedWithItsEdge)
{
    const std::vector<std::string> expected = {
        "high/high_services.h:3: high -> high/high.h: a services header includes only "
        "core/env/env.h, tarn/ headers and other services headers",
        "low/calls.cpp:1: low -> high: upward: layer 4 includes layer 6",
        "low/calls.cpp:3: low -> high: upward: layer 4 uses SVC_HIGH_CALL of layer 6",
        "low/low.cpp:3: low -> high: upward: layer 4 includes layer 6",
        "low/low.cpp:4: low -> stand: stand is not a layer of the library",
        "low/other.cpp:1: low -> nowhere/x.h: the included file's folder is not in the layers or "
        "rules",
        "side/hooks.cpp:1: side -> mid: not among the folders that side may include",
        "side/hooks.cpp:2: side -> mid: SVC_MID_CALL of a folder that side may not use",
        "side/side.cpp:2: side -> mid: not among the folders that side may include",
        "stray/stray.cpp:0: its folder is not in the layers or rules",
    };
    EXPECT_EQ(check_fixture("upward"), expected);
}

} // namespace
