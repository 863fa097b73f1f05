// The transition table: the built-in cells, the init-command-set syntax and the INI texts.
#include "topology/transition/transition_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr std::uint32_t N = 0, B = 3, I = 1, P = 2, S = 4, O = 8;

// The steps of one cell as text. All three states must be known ones, as the cell pointer is used
// without a null check.
std::string set_of(TARN_TRANSITION_TABLE& table, std::uint32_t o, std::uint32_t c,
                   std::uint32_t r)
{
    char text[128];
    transition_format_initcmd_set(transition_table_cell(&table, o, c, r)->steps,
                                  TARN_TRANSITION_STEPS, text, sizeof(text));
    return text;
}

class TransitionTableTest : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running on a half-built table. Each test
    // gets a fresh fixture, so cells changed in one do not reach another.
    void SetUp() override { ASSERT_EQ(transition_build_default_table(&table_), TARN_S_OK); }
    TARN_TRANSITION_TABLE table_{};
};

TEST_F(TransitionTableTest, DefaultCellsClimbOneLevelAndFallBackDirectly)
{
    struct Case {
        std::uint32_t online, current, requested, next;
        const char* set;
    };
    // Covers climbing, falling, the start from current N, and cells where online and current
    // differ. In {P, I, O, P, ""} the slave already reports P, so P is taken over without steps.
    const Case cases[] = {
        {I, I, P, P, "IP;PP"}, {I, I, O, P, "IP;PP"}, {P, P, O, S, "PS;SS"},
        {S, S, O, O, "SO;OO"}, {O, O, I, I, "OI;II"}, {O, O, P, P, "OP;PP"},
        {O, O, S, S, "OS;SS"}, {S, S, P, P, "SP;PP"}, {I, N, O, I, "II"},
        {P, N, O, I, "PI;II"}, {B, B, O, I, "BI;II"}, {I, I, B, B, "IB;BB"},
        {N, P, O, P, ""},      {P, I, O, P, ""},      {O, O, O, O, ""},
        {I, I, N, N, ""},      {S, S, S, S, ""},      {B, I, O, B, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.online << "/" << c.current << "/" << c.requested);
        EXPECT_EQ(transition_table_next(&table_, c.online, c.current, c.requested), c.next);
        EXPECT_EQ(set_of(table_, c.online, c.current, c.requested), c.set);
    }
    // A state without a cell keeps the current state.
    EXPECT_EQ(transition_table_next(&table_, 5, I, O), I);
    // 5 is no state value, though it is a valid table index. The key below is asked for by cell
    // number, which does use indices.
    char key[64];
    transition_cell_key(2 * 36 + 2 * 6 + 3, false, key, sizeof(key)); // I, I, P
    EXPECT_STREQ(key, "transitiontable[I][I][P].initcmdset");
    transition_cell_key(2 * 36 + 2 * 6 + 3, true, key, sizeof(key));
    EXPECT_STREQ(key, "transitiontable[I][I][P].next");
}

TEST_F(TransitionTableTest, SetSyntaxAndItsErrors)
{
    struct Case {
        const char* text;
        TARN_RESULT result;
        const char* formatted; // the steps written back
    };
    // Codes come back in bit order, so "IP,II" returns as "II,IP". The two long texts mark the
    // limit: 16 steps fit, the seventeenth is refused. A null formatted skips the comparison.
    const Case cases[] = {
        {"IP;PP", TARN_S_OK, "IP;PP"},
        {"IP,II;PP", TARN_S_OK, "II,IP;PP"},
        {"IPII", TARN_S_OK, "II,IP"},
        {"", TARN_S_OK, ""},
        {";PP", TARN_S_OK, ""}, // an empty first step ends the list
        {"IP\"PP", TARN_S_OK, "IP"},
        {"ip;pp", TARN_E_CONFIG_VERIFICATION, nullptr},
        {"PX", TARN_E_CONFIG_VERIFICATION, nullptr},
        {"I", TARN_E_CONFIG_VERIFICATION, nullptr},
        {"IP;PP;PS;SS;SO;OO;OS;SP;PI;II;IB;BB;BI;II;IP;PP", TARN_S_OK, nullptr},
        {"IP;PP;PS;SS;SO;OO;OS;SP;PI;II;IB;BB;BI;II;IP;PP;PS", TARN_E_CONFIG_VERIFICATION,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Needs no initial value, as the parser clears all the steps before it reads the text.
        TARN_TRANSITION_MASK steps[TARN_TRANSITION_STEPS];
        EXPECT_EQ(transition_parse_initcmd_set(c.text, steps, TARN_TRANSITION_STEPS), c.result);
        if (c.formatted != nullptr) {
            char text[128];
            transition_format_initcmd_set(steps, TARN_TRANSITION_STEPS, text, sizeof(text));
            EXPECT_STREQ(text, c.formatted);
        }
    }
}

TEST_F(TransitionTableTest, IniTextsReplaceCellsAndStopAtTheFirstFault)
{
    auto texts = std::make_unique<TARN_TRANSITION_TEXTS>();
    transition_prepare_texts(texts.get());
    // Online I, current I, requested O: cell 89. The next one, P, P, O, is cell 131.
    const std::uint32_t iio = 2 * 36 + 2 * 6 + 5;
    const std::uint32_t ppo = 3 * 36 + 3 * 6 + 5;
    std::strcpy(texts->next_text[iio], "S");
    std::strcpy(texts->set_text[iio], "IP;PP;PS;SS");
    std::strcpy(texts->set_text[ppo], ";"); // a single ';' removes the built-in steps
    ASSERT_EQ(transition_parse_table(&table_, texts.get()), TARN_S_OK);
    EXPECT_EQ(transition_table_next(&table_, I, I, O), S);
    EXPECT_EQ(set_of(table_, I, I, O), "IP;PP;PS;SS");
    EXPECT_EQ(set_of(table_, P, P, O), "");
    EXPECT_EQ(set_of(table_, S, S, O), "SO;OO") << "an empty text keeps the built-in cell";
    // One letter that names no state and one in the wrong case.
    for (const char* next : {"X", "p"}) {
        // A new table for each pass, because table_ already carries the changes made above.
        TARN_TRANSITION_TABLE table{};
        ASSERT_EQ(transition_build_default_table(&table), TARN_S_OK);
        // Empties the texts of the earlier part and of the previous pass, so the letter set next
        // is the only text that can fail.
        transition_prepare_texts(texts.get());
        std::strcpy(texts->next_text[4 * 36 + 4 * 6 + 5], next);
        EXPECT_EQ(transition_parse_table(&table, texts.get()), TARN_E_CONFIG_VERIFICATION) << next;
    }
}

TEST(TransitionCodes, MasksLettersAndReportCodes)
{
    EXPECT_EQ(transition_mask_of('I', 'P'), 0x0010);
    EXPECT_EQ(transition_mask_of('O', 'O'), 0x8000);
    EXPECT_EQ(transition_mask_of('P', 'X'), 0);
    std::uint32_t from = 0, to = 0;
    transition_mask_states(0x0080, &from, &to);
    EXPECT_EQ(from, P);
    EXPECT_EQ(to, S);
    // 0x0090 is IP and PS together. The variables still hold P and S from the call before, so the
    // zeros show that the outputs are cleared when nothing matches.
    transition_mask_states(0x0090, &from, &to);
    EXPECT_EQ(from, 0u);
    EXPECT_EQ(to, 0u);
    EXPECT_EQ(transition_initcmd_transition_code(0x0002), 0x0301u); // BI
    EXPECT_EQ(transition_initcmd_transition_code(0x0008), 0x0101u); // II
    EXPECT_EQ(transition_initcmd_transition_code(0x0800), 0x0408u); // SO
    EXPECT_EQ(transition_initcmd_transition_code(0x0001), 0u);      // BB
    EXPECT_EQ(transition_initcmd_transition_code(0x8000), 0u);      // OO
    EXPECT_EQ(transition_initcmd_transition_code(0x0018), 0u);      // two transitions
    EXPECT_EQ(transition_letter_state('x'), TARN_TRANSITION_INVALID_STATE);
    // The argument is a state value; as an index, 5 would be O.
    EXPECT_EQ(transition_state_letter(5), '\0');
}

} // namespace
