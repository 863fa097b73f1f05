// Reading an item list shaped as the master's modules build them: a top-level list with
// client flags and two variable entries, one with a nested list of name parts; unknown tags passed
// over, repeated tags found by their place.
#include "process/vars/pispec.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

using Word = TARN_PI_VARIABLE_SPEC;

// Builds a two-level item list from local arrays and reads it back through the lookup functions,
// from the top level down into the first variable entry. Items refer to each other by address, so
// each array is declared before the list that points at it, and word() turns those addresses into
// list words. The checks compare addresses as well as values, which shows that lookups return the
// original items.
Word word(const void* pointer)
{
    return reinterpret_cast<Word>(pointer);
}

TEST(PiSpecTest, ItemsAreFoundByTagInListOrder)
{
    std::uint32_t offset_out = 0;
    static const char kMaster[] = "Master.";
    static const char kToggle[] = "Control.Toggle";
    const Word flags[] = {TARN_PI_SPEC_TAG_CLIENT_FLAGS, 0x9};
    // This item stands between known ones in both lists, so a search that gave up at a tag it did
    // not match would miss part2 and second.
    const Word unknown[] = {0x2007, 123};
    const Word part1[] = {TARN_PI_SPEC_TAG_NAME_TEXT, word(kMaster), 0};
    const Word part2[] = {TARN_PI_SPEC_TAG_NAME_TEXT, word(kToggle), 0};
    const Word size[] = {TARN_PI_SPEC_TAG_BIT_SIZE, 1};
    const Word storage[] = {TARN_PI_SPEC_TAG_STORAGE, 0x0100}; // output, static part
    const Word out[] = {TARN_PI_SPEC_TAG_OFFSET_OUT, word(&offset_out)};
    const Word first[] = {TARN_PI_SPEC_LIST | TARN_PI_SPEC_TAG_VARIABLE,
                          word(part1),
                          word(unknown),
                          word(part2),
                          word(size),
                          word(storage),
                          word(out),
                          0};
    // The size item is shared with the first entry: a list only points at its items, so one item
    // can serve several lists.
    const Word second[] = {TARN_PI_SPEC_LIST | TARN_PI_SPEC_TAG_VARIABLE, word(size), 0};
    const Word spec[] = {TARN_PI_SPEC_LIST | TARN_PI_SPEC_TAG_SPEC,
                         word(flags),
                         word(first),
                         word(unknown),
                         word(second),
                         0};

    EXPECT_EQ(pi_spec_tag(spec), TARN_PI_SPEC_TAG_SPEC);
    EXPECT_TRUE(pi_spec_is_list(spec));
    EXPECT_FALSE(pi_spec_is_list(flags));
    EXPECT_EQ(pi_spec_count(spec, TARN_PI_SPEC_TAG_VARIABLE), 2u);
    EXPECT_EQ(pi_spec_find(spec, TARN_PI_SPEC_TAG_VARIABLE), first);
    EXPECT_EQ(pi_spec_find(spec, TARN_PI_SPEC_TAG_VARIABLE, 1), second);
    EXPECT_EQ(pi_spec_find(spec, TARN_PI_SPEC_TAG_VARIABLE, 2), nullptr);
    // A start value other than 9 proves that the successful read stores something; the failed read
    // after it must then leave that 9.
    std::uint32_t value = 77;
    EXPECT_EQ(pi_spec_u32(spec, TARN_PI_SPEC_TAG_CLIENT_FLAGS, &value), TARN_S_OK);
    EXPECT_EQ(value, 9u);
    EXPECT_EQ(pi_spec_u32(spec, TARN_PI_SPEC_TAG_CLIENT_PRIORITY, &value),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(value, 9u);
    // A list is no value.
    EXPECT_EQ(pi_spec_u32(spec, TARN_PI_SPEC_TAG_VARIABLE, &value), TARN_E_INVALID_ARGUMENTS);

    // The entry found is itself a list, so the same functions search it directly.
    const Word* entry = pi_spec_find(spec, TARN_PI_SPEC_TAG_VARIABLE);
    EXPECT_EQ(pi_spec_count(entry, TARN_PI_SPEC_TAG_NAME_TEXT), 2u);
    void* text = nullptr;
    ASSERT_EQ(pi_spec_pointer(entry, TARN_PI_SPEC_TAG_NAME_TEXT, &text), TARN_S_OK);
    EXPECT_STREQ(static_cast<const char*>(text), "Master.");
    // pi_spec_pointer reaches only the first match, so the second name part is fetched by place,
    // and [1] is the word after its tag.
    EXPECT_EQ(pi_spec_find(entry, TARN_PI_SPEC_TAG_NAME_TEXT, 1)[1], word(kToggle));
    ASSERT_EQ(pi_spec_u32(entry, TARN_PI_SPEC_TAG_STORAGE, &value), TARN_S_OK);
    // The stored 0x0100 splits into 0x00 in the low byte and 0x01 in the next.
    EXPECT_EQ(value & 0xFF, 0u);        // direction: output
    EXPECT_EQ((value >> 8) & 0xFF, 1u); // the static part
    void* target = nullptr;
    ASSERT_EQ(pi_spec_pointer(entry, TARN_PI_SPEC_TAG_OFFSET_OUT, &target), TARN_S_OK);
    EXPECT_EQ(target, &offset_out);
    EXPECT_EQ(pi_spec_find(nullptr, 1), nullptr);
    // Without the list bit the search must stop before the values, or the 0x9 in flags would be
    // followed as an item's address.
    EXPECT_EQ(pi_spec_find(flags, 1), nullptr);
}

} // namespace
