// The default lists on their own: how a default patches a bit, overlapping ranges, clear and
// reset, a range that does not start on a byte, and a default without a mask.
#include "core/registrar/registrar_test_support.h"
#include "process/watchdog/watchdog.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using Segment = TARN_WATCHDOG_DEFAULT_SEGMENT;

class WatchdogDefaults : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(env_create(nullptr, &env_), TARN_S_OK); }
    void TearDown() override
    {
        watchdog_defaults_free(env_, &list_);
        EXPECT_EQ(env_bytes_in_use(env_), baseline_);
        env_destroy(env_);
    }

    // The image bytes [from, from + count) after the list's defaults patched them.
    std::vector<std::uint8_t> patch(std::vector<std::uint8_t> image, std::uint32_t from = 0)
    {
        const Segment* cursor = list_;
        for (std::uint32_t i = 0; i < image.size(); ++i) {
            std::uint8_t c = 0;
            std::uint8_t v = 0;
            std::uint8_t k = 0;
            watchdog_defaults_byte(&cursor, from + i, &c, &v, &k);
            image[i] = watchdog_apply(c, v, k, image[i]);
        }
        return image;
    }

    std::size_t segments() const
    {
        std::size_t n = 0;
        for (const Segment* s = list_; s != nullptr; s = s->next) {
            ++n;
        }
        return n;
    }

    TARN_ENV* env_ = nullptr;
    Segment* list_ = nullptr;
    std::uint64_t baseline_ = 0;
};

TEST(WatchdogApply, AValueWithItsMaskPatchesOneBitAsTheTruthTableSays)
{
    // c v k x -> result: v | (k & x) where covered, x where not.
    const std::uint8_t table[][5] = {
        {0, 0, 0, 0, 0}, {0, 0, 0, 1, 1}, {0, 1, 1, 0, 0}, {0, 1, 0, 1, 1},
        {1, 0, 0, 0, 0}, {1, 0, 0, 1, 0}, {1, 1, 0, 0, 1}, {1, 1, 0, 1, 1},
        {1, 0, 1, 0, 0}, {1, 0, 1, 1, 1}, {1, 1, 1, 0, 1}, {1, 1, 1, 1, 1},
    };
    for (const auto& row : table) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            const auto at = [bit](std::uint8_t v) { return static_cast<std::uint8_t>(v << bit); };
            EXPECT_EQ(watchdog_apply(at(row[0]), at(row[1]), at(row[2]), at(row[3])), at(row[4]))
                << int(row[0]) << int(row[1]) << int(row[2]) << int(row[3]) << " bit " << bit;
        }
    }
}

TEST_F(WatchdogDefaults, ALaterRangeWinsWhereItOverlapsAndTheEarlierKeepsTheRest)
{
    baseline_ = env_bytes_in_use(env_);
    const std::uint8_t ones[2] = {0xFF, 0xFF};
    const std::uint8_t zeros[2] = {0, 0};
    // Bits 4..19 forced to 1, then bits 12..15 forced to 0, then bits 28..31 kept and ORed with 1.
    ASSERT_EQ(watchdog_defaults_set(env_, &list_, 4, 16, ones, zeros), TARN_S_OK);
    ASSERT_EQ(watchdog_defaults_set(env_, &list_, 12, 4, zeros, zeros), TARN_S_OK);
    const std::uint8_t keep[1] = {0x0F};
    const std::uint8_t value[1] = {0x05};
    ASSERT_EQ(watchdog_defaults_set(env_, &list_, 28, 4, value, keep), TARN_S_OK);
    EXPECT_EQ(segments(), 2u);
    EXPECT_EQ(patch({0x00, 0x00, 0x00, 0x00}), (std::vector<std::uint8_t>{0xF0, 0x0F, 0x0F, 0x50}));
    EXPECT_EQ(patch({0xAA, 0xAA, 0xAA, 0xAA}), (std::vector<std::uint8_t>{0xFA, 0x0F, 0xAF, 0xFA}));
    // A range joining both segments merges them into one, its own bits on top.
    ASSERT_EQ(watchdog_defaults_set(env_, &list_, 23, 2, zeros, zeros), TARN_S_OK);
    EXPECT_EQ(segments(), 1u);
    EXPECT_EQ(patch({0xFF, 0xFF, 0xFF, 0xFF}), (std::vector<std::uint8_t>{0xFF, 0x0F, 0x7F, 0xFE}));
}

TEST_F(WatchdogDefaults, ClearUncoversAndResetTrimsTheStorage)
{
    baseline_ = env_bytes_in_use(env_);
    std::vector<std::uint8_t> ones(8, 0xFF);
    std::vector<std::uint8_t> zeros(8, 0);
    ASSERT_EQ(watchdog_defaults_set(env_, &list_, 0, 64, zeros.data(), zeros.data()), TARN_S_OK);
    watchdog_defaults_clear(list_, 8, 16);
    EXPECT_EQ(patch(ones), (std::vector<std::uint8_t>{0, 0xFF, 0xFF, 0, 0, 0, 0, 0}));
    EXPECT_EQ(list_->length, 8u);
    // Reset of the last four bytes and of the first: what stays is trimmed to bytes 1..3.
    ASSERT_EQ(watchdog_defaults_reset(env_, &list_, 32, 32), TARN_S_OK);
    ASSERT_EQ(watchdog_defaults_reset(env_, &list_, 0, 8), TARN_S_OK);
    ASSERT_EQ(segments(), 1u);
    EXPECT_EQ(list_->first, 3u);
    EXPECT_EQ(list_->last, 3u);
    EXPECT_EQ(patch(ones),
              (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(watchdog_defaults_reset(env_, &list_, 0, 64), TARN_S_OK);
    EXPECT_EQ(list_, nullptr);
}

TEST_F(WatchdogDefaults, ARangeOffByteBoundariesTakesItsBitsInOrder)
{
    baseline_ = env_bytes_in_use(env_);
    // Ten bits from image bit 3: data bit k is image bit 3 + k.
    const std::uint8_t data[2] = {0b1010'0101, 0b10};
    const std::uint8_t mask[2] = {0, 0};
    ASSERT_EQ(watchdog_defaults_set(env_, &list_, 3, 10, data, mask), TARN_S_OK);
    EXPECT_EQ(patch({0xFF, 0xFF}), (std::vector<std::uint8_t>{0b0010'1111, 0b1111'0101}));
    EXPECT_EQ(patch({0x00, 0x00}), (std::vector<std::uint8_t>{0b0010'1000, 0b0001'0101}));
}

TEST_F(WatchdogDefaults, DefaultDataWithoutItsMaskIsForced)
{
    baseline_ = env_bytes_in_use(env_);
    const std::uint8_t data[2] = {0x12, 0x34};
    ASSERT_EQ(watchdog_defaults_set(env_, &list_, 16, 16, data, nullptr), TARN_S_OK);
    EXPECT_EQ(patch({0xFF, 0xFF, 0xFF, 0xFF}), (std::vector<std::uint8_t>{0xFF, 0xFF, 0x12, 0x34}));
}

} // namespace
