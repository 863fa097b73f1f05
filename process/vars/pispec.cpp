// Reading the tagged item lists; pispec.h tells the format.
#include "process/vars/pispec.h"

// Every lookup rests on one scan, pi_spec_find, which walks the pointers behind a list's tag word
// up to the null word and compares masked tags. Counting and the two value readers call it, so
// they share its order and its null for anything that is no list. Nothing is kept between calls,
// and a returned item is the caller's own, not a copy.
std::uint32_t pi_spec_tag(const TARN_PI_VARIABLE_SPEC* item)
{
    return item == nullptr ? 0u : static_cast<std::uint32_t>(item[0] & TARN_PI_SPEC_TAG_MASK);
}

bool pi_spec_is_list(const TARN_PI_VARIABLE_SPEC* item)
{
    return item != nullptr && (item[0] & TARN_PI_SPEC_LIST) != 0;
}

const TARN_PI_VARIABLE_SPEC* pi_spec_find(const TARN_PI_VARIABLE_SPEC* list, std::uint32_t tag,
                                          std::uint32_t n)
{
    if (!pi_spec_is_list(list)) {
        return nullptr;
    }
    // Only the null word ends the walk. A nested list is matched by its own tag but not entered.
    for (const TARN_PI_VARIABLE_SPEC* word = list + 1; *word != 0; ++word) {
        const auto* item = reinterpret_cast<const TARN_PI_VARIABLE_SPEC*>(*word);
        if (pi_spec_tag(item) == tag) {
            if (n == 0) {
                return item;
            }
            --n;
        }
    }
    return nullptr;
}

std::uint32_t pi_spec_count(const TARN_PI_VARIABLE_SPEC* list, std::uint32_t tag)
{
    std::uint32_t count = 0;
    // With two matches, places 0 and 1 are found, 2 gives null and the result is 2.
    while (pi_spec_find(list, tag, count) != nullptr) {
        ++count;
    }
    return count;
}

TARN_RESULT pi_spec_u32(const TARN_PI_VARIABLE_SPEC* list, std::uint32_t tag, std::uint32_t* value,
                        std::uint32_t index)
{
    const TARN_PI_VARIABLE_SPEC* item = pi_spec_find(list, tag);
    if (item == nullptr || value == nullptr || pi_spec_is_list(item)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *value = static_cast<std::uint32_t>(item[1 + index]);
    return TARN_S_OK;
}

TARN_RESULT pi_spec_pointer(const TARN_PI_VARIABLE_SPEC* list, std::uint32_t tag, void** value)
{
    const TARN_PI_VARIABLE_SPEC* item = pi_spec_find(list, tag);
    if (item == nullptr || value == nullptr || pi_spec_is_list(item)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *value = reinterpret_cast<void*>(item[1]);
    return TARN_S_OK;
}
