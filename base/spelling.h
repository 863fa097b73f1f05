// How far apart two names are as a reader mistypes them, for the lines that name the key or
// element that was probably meant: the edit distance with a letter left out, added or changed, or
// two neighbours swapped, each counting 1, letters compared without their case.
#pragma once

#include <cstddef>
#include <cstring>

namespace tarn::base {

// The distance of names too long to compare.
inline constexpr std::size_t kFarApart = 1000;

inline char folded_letter(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// kFarApart for a name longer than 127 characters.
inline std::size_t spelling_distance(const char* a, const char* b)
{
    constexpr std::size_t kLongest = 127;
    const std::size_t n = std::strlen(a);
    const std::size_t m = std::strlen(b);
    if (n > kLongest || m > kLongest) {
        return kFarApart;
    }
    // Three rows of the table: two back, one back and the one being filled.
    std::size_t storage[3][kLongest + 1];
    std::size_t* two_back = storage[0];
    std::size_t* one_back = storage[1];
    std::size_t* row = storage[2];
    for (std::size_t j = 0; j <= m; ++j) {
        one_back[j] = j;
    }
    for (std::size_t i = 1; i <= n; ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= m; ++j) {
            const bool same = folded_letter(a[i - 1]) == folded_letter(b[j - 1]);
            std::size_t best = one_back[j - 1] + (same ? 0 : 1);
            best = one_back[j] + 1 < best ? one_back[j] + 1 : best;
            best = row[j - 1] + 1 < best ? row[j - 1] + 1 : best;
            if (i > 1 && j > 1 && folded_letter(a[i - 1]) == folded_letter(b[j - 2]) &&
                folded_letter(a[i - 2]) == folded_letter(b[j - 1]) && two_back[j - 2] + 1 < best) {
                best = two_back[j - 2] + 1;
            }
            row[j] = best;
        }
        std::size_t* const reused = two_back;
        two_back = one_back;
        one_back = row;
        row = reused;
    }
    return one_back[m];
}

// Whether a name at that distance from a known one is most likely a slip of it: at most a
// quarter of its letters (and at least one) apart.
inline bool close_enough(const char* name, std::size_t distance)
{
    const std::size_t length = std::strlen(name);
    const std::size_t allowed = length / 4 > 1 ? length / 4 : 1;
    return distance <= allowed;
}

} // namespace tarn::base
