// The text of a protocol's code from a table of codes and texts (an SDO abort code, an EoE result
// code), copied as the text services give it: the length with the terminating zero always, at
// most the buffer's size copied and the last copied byte zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarn::base {

struct CodeText {
    std::uint32_t code;
    const char* text;
};

// Writes the text of code (fallback when the table lacks it) into buffer (none, or size 0: only
// the length) and its length with the terminating zero into *length (when given).
inline void code_text_copy(const CodeText* table, std::size_t count, std::uint32_t code,
                           const char* fallback, char* buffer, std::uint32_t size,
                           std::uint32_t* length)
{
    const char* text = fallback;
    for (std::size_t i = 0; i < count; ++i) {
        if (table[i].code == code) {
            text = table[i].text;
            break;
        }
    }
    const auto full = static_cast<std::uint32_t>(std::strlen(text) + 1);
    if (buffer != nullptr && size != 0) {
        const std::uint32_t copied = full < size ? full : size;
        std::memcpy(buffer, text, copied);
        buffer[copied - 1] = '\0';
    }
    if (length != nullptr) {
        *length = full;
    }
}

} // namespace tarn::base
