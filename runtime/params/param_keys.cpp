// The table-driven handlers of the parameter interface. See param_keys.h.
#include "runtime/params/param_keys.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Answers parameter events from a module's table of keys: listing by position, reading a value,
// describing a key. Reading and describing go through find, a linear search in which the first
// match wins, and leave all outputs untouched for an unknown name, so another module's table can
// still answer. The handled flag and the position counter carry the state from one table to the
// next. The two request functions turn a channel's raw bytes into the name or position these
// lookups take.
const TARN_PARAM_KEY* find(const TARN_PARAM_KEY* keys, std::size_t count, const char* name)
{
    if (name == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(keys[i].name, name) == 0) {
            return &keys[i];
        }
    }
    return nullptr;
}

// Copies text into the buffer, cut to fit and terminated; the rest of the buffer is zeroed.
void copy_padded(const char* text, char* buffer, std::uint32_t size)
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    std::strncpy(buffer, text, size);
    // strncpy leaves no terminator when the text has size or more characters.
    buffer[size - 1] = '\0';
}

} // namespace

void param_keys_enum(const TARN_PARAM_KEY* keys, std::size_t count, std::int32_t* position,
                     char* buffer, std::uint32_t size, TARN_RESULT* result)
{
    if (position == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (*position == 0) {
            copy_padded(keys[i].name, buffer, size);
            if (result != nullptr) {
                *result = TARN_S_OK;
            }
        }
        // Counting goes on past the match, so no later table matches again: three keys and
        // position 1 give 1, 0, -1, -2.
        --*position;
    }
}

void param_keys_get_text(const TARN_PARAM_KEY* keys, std::size_t count, const void* owner,
                         const char* name, char* buffer, std::uint32_t size, std::uint8_t* handled,
                         TARN_RESULT* result)
{
    if (handled == nullptr || *handled != 0) {
        return;
    }
    const TARN_PARAM_KEY* key = find(keys, count, name);
    if (key == nullptr) {
        return;
    }
    *handled = 1;
    if (buffer != nullptr && size != 0) {
        // A key's function that writes nothing thus leaves an empty text, not the previous
        // answer's.
        buffer[0] = '\0';
        key->text(owner, buffer, size);
        buffer[size - 1] = '\0';
    }
    if (result != nullptr) {
        *result = TARN_S_OK;
    }
}

void param_keys_describe(const TARN_PARAM_KEY* keys, std::size_t count, const char* name,
                         char* buffer, std::uint32_t size, std::uint8_t* handled,
                         TARN_RESULT* result)
{
    if (handled == nullptr || *handled != 0) {
        return;
    }
    const TARN_PARAM_KEY* key = find(keys, count, name);
    if (key == nullptr) {
        return;
    }
    *handled = 1;
    copy_padded(key->description != nullptr ? key->description : "", buffer, size);
    if (result != nullptr) {
        *result = TARN_S_OK;
    }
}

void param_request_text(const char* request, std::size_t size, char* key)
{
    if (size == 0) {
        return;
    }
    std::memcpy(key, request, size);
    key[size - 1] = '\0';
}

std::int32_t param_request_position(const char* text)
{
    const unsigned long value = std::strtoul(text, nullptr, 10);
    constexpr auto kLargest = static_cast<unsigned long>(std::numeric_limits<std::int32_t>::max());
    // strtoul returns ULONG_MAX for a number too large for it, so this clamp covers that case too.
    return static_cast<std::int32_t>(value > kLargest ? kLargest : value);
}
