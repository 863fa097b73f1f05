// The SII categories of slaves' EEPROM images, good and hostile, as a table: what is collected,
// what is left out and which fault is reported; no case reads outside its image (the suite runs
// under AddressSanitizer, and every image lies in a buffer of its exact size).
#include "autoconfig/providers/sii_categories.h"
#include "autoconfig/providers/sii_image_test_support.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tarn::autoconf;
using sii_test::Bytes;

using sii_test::concat;
using sii_test::pdo;
using sii_test::sm;
using sii_test::strings;
using Image = sii_test::SiiImage;

// The result of both walks together with the memory it refers to. The layout points into the
// vectors and the string offsets refer to the copy, so they are good only as long as this object
// lives. Moving it keeps those pointers valid, since a moved vector hands over its buffer; the
// unique_ptr rules out copying.
struct Walked {
    SiiLayout layout{};
    std::vector<SiiText> strings;
    std::vector<std::uint8_t> fmmus;
    std::vector<SiiSyncManager> sms;
    std::vector<SiiPdo> pdos;
    std::vector<SiiPdoEntry> entries;
    std::unique_ptr<std::uint8_t[]> copy; // exactly the image, nothing around it
};

// Runs the two walks as a caller would: the first with null lists and no room, only to count, the
// second into vectors of exactly the counted sizes. A store beyond the count would then leave a
// vector's buffer.
Walked walk(const Bytes& image)
{
    Walked w;
    // A heap block of the exact size lets AddressSanitizer catch a read of even one byte past the
    // image. The vector passed in may have spare capacity behind its bytes.
    w.copy = std::make_unique<std::uint8_t[]>(image.size());
    std::memcpy(w.copy.get(), image.data(), image.size());
    const auto length = static_cast<std::uint32_t>(image.size());
    sii_walk(w.copy.get(), length, &w.layout);
    // The vectors get their final size before their addresses are taken below, as a later resize
    // could move the buffers.
    w.strings.resize(w.layout.string_count);
    w.fmmus.resize(w.layout.fmmu_count);
    w.sms.resize(w.layout.sm_count);
    w.pdos.resize(w.layout.pdo_count);
    w.entries.resize(w.layout.entry_count);
    // The initializers follow the order of the members, each list with its capacity, and the
    // results left out start at 0. The new layout is complete before it is assigned, so it can
    // still read the counts of the old one.
    w.layout =
        SiiLayout{w.strings.data(), w.layout.string_count, w.fmmus.data(), w.layout.fmmu_count,
                  w.sms.data(),     w.layout.sm_count,     w.pdos.data(),  w.layout.pdo_count,
                  w.entries.data(), w.layout.entry_count};
    sii_walk(w.copy.get(), length, &w.layout);
    return w;
}

// One row of the table: the image and what the walk must find in it. The five counts are of what
// was taken, not of what the image announces, and faults is the exact set of bits.
struct Case {
    const char* name;
    Bytes image;
    std::uint32_t strings, fmmus, sms, pdos, entries;
    std::uint32_t faults;
    std::uint16_t fault_category;
};

// Each faulty image has one kind of fault, so a row shows both the bit and what stays usable. The
// whole device has a category of type 30, which the walk steps over, and its PDOs of 2 and 1
// entries make the 3 expected. The FMMU category with a length of 400 words claims 800 bytes and
// is dropped, while the two strings before it remain.
std::vector<Case> cases()
{
    const Bytes good_strings = strings({"Out", "In"});
    return {
        {"header alone", Bytes(128, 0xAB), 0, 0, 0, 0, 0, 0, 0},
        {"nothing but the end marker", Image().end().bytes, 0, 0, 0, 0, 0, 0, 0},
        {"a whole device",
         Image()
             .category(kSiiStrings, good_strings)
             .category(30, Bytes(32, 0))
             .category(kSiiFmmu, {1, 2, 3, 0xFF})
             .category(kSiiSyncManager,
                       concat({sm(0x1000, 128, 0x26, 1, 1), sm(0x1080, 128, 0x22, 1, 2),
                               sm(0x1100, 4, 0x64, 1, 3), sm(0x1180, 4, 0x20, 1, 4)}))
             .category(kSiiRxPdo, pdo(0x1600, 2, 1, 2, 2))
             .category(kSiiTxPdo, pdo(0x1A00, 3, 2, 1, 1))
             .end()
             .bytes,
         2, 3, 4, 2, 3, 0, 0},
        {"FMMU bytes of 0xFF only",
         Image().category(kSiiFmmu, {0xFF, 0xFF, 0x00, 0xFF}).end().bytes, 0, 0, 0, 0, 0, 0, 0},
        {"an FMMU of a reserved type", Image().category(kSiiFmmu, {1, 4}).end().bytes, 0, 1, 0, 0,
         0, kSiiFaultFmmuType, kSiiFmmu},
        {"a sync manager of a reserved type",
         Image().category(kSiiSyncManager, sm(0x1000, 8, 0, 1, 9)).end().bytes, 0, 0, 0, 0, 0,
         kSiiFaultSyncManagerType, kSiiSyncManager},
        {"a category longer than the image",
         Image().category(kSiiStrings, good_strings).category(kSiiFmmu, {1, 2}, 400).bytes, 2, 0, 0,
         0, 0, kSiiFaultPastImage, kSiiFmmu},
        {"a length word of all ones",
         Image().category(kSiiTxPdo, pdo(0x1A00, 3, 0, 1, 1), 0xFFFF).bytes, 0, 0, 0, 0, 0,
         kSiiFaultPastImage, kSiiTxPdo},
        {"no end marker", Image().category(kSiiFmmu, {1, 2}).bytes, 0, 2, 0, 0, 0, kSiiFaultNoEnd,
         0},
        {"a header cut after its type word",
         [] {
             // Built in steps because push16 returns nothing to chain on. Only 2 bytes follow the
             // FMMU category, less than the 4 of a header, so the walk ends without a marker.
             Image image;
             image.category(kSiiFmmu, {1, 2});
             image.push16(kSiiStrings);
             return image.bytes;
         }(),
         0, 2, 0, 0, 0, kSiiFaultNoEnd, 0},
        {"more strings announced than the category holds",
         Image().category(kSiiStrings, strings({"Out", "In"}, 200)).end().bytes, 2, 0, 0, 0, 0,
         kSiiFaultStringCount, kSiiStrings},
        {"a string longer than its category",
         Image().category(kSiiStrings, Bytes{2, 3, 'O', 'u', 't', 250, 'x'}).end().bytes, 1, 0, 0,
         0, 0, kSiiFaultStringCount, kSiiStrings},
        {"more PDO entries announced than the category holds",
         Image().category(kSiiTxPdo, pdo(0x1A00, 3, 0, 2, 9)).end().bytes, 0, 0, 0, 1, 2,
         kSiiFaultPdoEntries, kSiiTxPdo},
        {"a PDO category shorter than its header",
         Image().category(kSiiRxPdo, Bytes{0x00, 0x16, 1, 2}).end().bytes, 0, 0, 0, 0, 0,
         kSiiFaultShortRecord, kSiiRxPdo},
        {"a sync manager category cut in an entry",
         Image()
             .category(kSiiSyncManager, concat({sm(0x1000, 128, 0x26, 1, 1), Bytes(4, 0)}))
             .end()
             .bytes,
         0, 0, 1, 0, 0, kSiiFaultShortRecord, kSiiSyncManager},
    };
}

// The faults are compared as a whole, so an extra bit fails a row just as a missing one does.
TEST(SiiCategories, collectWhatLiesInsideAndReportTheRest)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Walked w = walk(c.image);
        EXPECT_EQ(w.layout.string_count, c.strings);
        EXPECT_EQ(w.layout.fmmu_count, c.fmmus);
        EXPECT_EQ(w.layout.sm_count, c.sms);
        EXPECT_EQ(w.layout.pdo_count, c.pdos);
        EXPECT_EQ(w.layout.entry_count, c.entries);
        EXPECT_EQ(w.layout.faults, c.faults);
        // The category means something only together with a fault; for a missing end marker it is
        // expected to be 0.
        if (c.faults != 0) {
            EXPECT_EQ(w.layout.fault_category, c.fault_category);
        }
        // These loops check the filled lists, not just the counts: each text must end within the
        // image, and each PDO's run of entries within the entry list.
        for (const SiiText& text : w.strings) {
            EXPECT_LE(text.offset + text.length, c.image.size());
        }
        for (const SiiPdo& p : w.pdos) {
            EXPECT_LE(p.first_entry + p.entries, w.entries.size());
        }
    }
}

// A disabled sync manager before used ones: the written ones keep their SII numbers, by which
// the PDOs name them.
TEST(SiiCategories, syncManagersKeepTheirSiiNumbers)
{
    // The third of the four entries has its enable byte at 0, so three are collected, and the last
    // one sits at position 2 of the list with number 3.
    const Walked w =
        walk(Image()
                 .category(kSiiSyncManager,
                           concat({sm(0x1000, 128, 0x26, 1, 1), sm(0x1080, 128, 0x22, 1, 2),
                                   sm(0x1100, 0, 0x64, 0, 3), sm(0x1180, 4, 0x20, 1, 4)}))
                 .category(kSiiTxPdo, pdo(0x1A00, 3, 0, 1, 1))
                 .end()
                 .bytes);
    // An assertion rather than an expectation, because the lines below index the list and must not
    // run if it is shorter.
    ASSERT_EQ(w.sms.size(), 3u);
    EXPECT_EQ(w.sms[0].number, 0);
    EXPECT_EQ(w.sms[1].number, 1);
    EXPECT_EQ(w.sms[2].number, 3);
    EXPECT_EQ(w.sms[2].type, kSiiSmInputs);
    EXPECT_EQ(w.sms[2].start, 0x1180);
    ASSERT_EQ(w.pdos.size(), 1u);
    // The PDO names its sync manager by SII number, so 3 means the entry with that number, not a
    // position in the collected list, which has only 0 to 2.
    EXPECT_EQ(w.pdos[0].sm, 3);
    EXPECT_EQ(w.pdos[0].index, 0x1A00);
}

// The string of the second category comes third, after the two of the first, so the count must not
// start again with each category.
TEST(SiiCategories, stringsAreNumberedOverAllStringCategories)
{
    const Walked w = walk(Image()
                              .category(kSiiStrings, strings({"a", "bb"}))
                              .category(kSiiStrings, strings({"ccc"}))
                              .end()
                              .bytes);
    ASSERT_EQ(w.strings.size(), 3u);
    EXPECT_EQ(w.strings[2].length, 3);
    // The offset counts from the start of the image, not of the category. The first category has 6
    // bytes of data from 132, the second has its header at 138 and its data at 142, so the text
    // begins at 144.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.copy.get() + w.strings[2].offset), 3),
              "ccc");
}

// The base data types keep their signedness in their names.
TEST(SiiCategories, dataTypeNames)
{
    // Besides known codes, the table has one from a gap, 0x0A, and the one just after the last
    // known code, 0x38.
    const struct {
        std::uint8_t code;
        const char* name;
    } kNames[] = {{0x01, "BOOL"},      {0x02, "SINT"},     {0x03, "INT"},   {0x04, "DINT"},
                  {0x05, "USINT"},     {0x06, "UINT"},     {0x07, "UDINT"}, {0x08, "REAL"},
                  {0x0A, "Undefined"}, {0x15, "LINT"},     {0x1B, "ULINT"}, {0x30, "BIT1"},
                  {0x37, "BIT8"},      {0x38, "Undefined"}};
    for (const auto& entry : kNames) {
        // STREQ compares the characters, not the pointers. The cast makes a failure print the code
        // as a number, since a uint8_t would be streamed as a character.
        EXPECT_STREQ(sii_datatype_name(entry.code), entry.name) << int(entry.code);
    }
}

} // namespace
