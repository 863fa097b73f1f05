// The parameters channel's request from outside bytes: the first byte picks the answer buffer's
// size, the rest stands as the request variable's 256 bytes (shorter inputs leave the rest zero,
// longer ones are cut as the variable cuts them). The text is taken as key and as list position
// and run through a table of keys, as the modules' handlers run it.
#include "runtime/params/param_keys.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

void number_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", *static_cast<const std::uint32_t*>(owner));
}

constexpr TARN_PARAM_KEY kKeys[] = {
    {"a.first", "The first key.", number_text},
    {"a.second.with.a.longer.name", nullptr, number_text},
    {"MasterLibraryName", "Master library name.", number_text},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::uint32_t answer_size = data[0];
    char request[256] = {};
    std::memcpy(request, data + 1, std::min(size - 1, sizeof(request)));
    char key[sizeof(request)];
    param_request_text(request, sizeof(request), key);
    std::int32_t position = param_request_position(key);

    char* answer = new char[answer_size + 1];
    const std::uint32_t value = 42;
    TARN_RESULT result = TARN_S_NO_MORE_ITEMS;
    param_keys_enum(kKeys, std::size(kKeys), &position, answer, answer_size, &result);
    std::uint8_t handled = 0;
    param_keys_get_text(kKeys, std::size(kKeys), &value, key, answer, answer_size, &handled,
                        &result);
    handled = 0;
    param_keys_describe(kKeys, std::size(kKeys), key, answer, answer_size, &handled, &result);
    // Whatever was written is a terminated text within the buffer.
    if (answer_size > 0 && std::memchr(answer, '\0', answer_size) == nullptr && handled != 0) {
        __builtin_trap();
    }
    delete[] answer;
    return 0;
}
