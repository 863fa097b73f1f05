// The SDO-information extractors over any answer data: every extractor, with every buffer size
// the first two bytes choose, must stay inside the data it was given (the copy of the input is
// exactly as long as the data, so that the address sanitizer sees any read past it), terminate
// what it copies into a text buffer within the buffer, and copy no more into a value buffer than
// its size.
#include "protocols/coe/coe_info.h"
#include "tarn/tarn_result.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct Data {
    Data(const std::uint8_t* from, std::size_t n) : bytes(new std::uint8_t[n]), count(n)
    {
        std::memcpy(bytes.get(), from, n);
    }
    const std::uint8_t* data() const { return bytes.get(); }
    std::size_t size() const { return count; }
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t count;
};

void check_text(TARN_RESULT (*extract)(const void*, std::uint32_t, char*, std::uint32_t,
                                       std::uint32_t*),
                const Data& data, std::uint32_t size)
{
    std::vector<char> buffer(size + 1, '\x7F');
    std::uint32_t length = 0;
    const TARN_RESULT result = extract(data.data(), static_cast<std::uint32_t>(data.size()),
                                       size == 0 ? nullptr : buffer.data(), size, &length);
    if (result != TARN_S_OK) {
        return;
    }
    if (length == 0 || length > data.size() + 1) {
        std::abort();
    }
    if (size != 0 && std::memchr(buffer.data(), 0, size) == nullptr) {
        std::abort();
    }
    if (buffer[size] != '\x7F') {
        std::abort();
    }
}

void check_value(std::uint8_t which, const Data& data, std::uint32_t size)
{
    std::vector<std::uint8_t> buffer(size + 1, 0xA5);
    (void)coe_extract_entry_value(data.data(), static_cast<std::uint32_t>(data.size()), which,
                                  buffer.data(), size);
    if (buffer[size] != 0xA5) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const std::uint32_t room = input[0];
    const std::uint32_t entries = input[1];
    // A heap copy of exactly the data's length (never a null pointer, also for no data).
    const Data data(input + 2, size - 2);
    const auto length = static_cast<std::uint32_t>(data.size());

    std::uint32_t code = 0;
    (void)coe_extract_abort_code(data.data(), length, &code);
    std::vector<std::uint16_t> indexes(entries + 1, 0xA5A5);
    std::uint32_t count = 0;
    if (coe_extract_indexes(data.data(), length, indexes.data(), entries, &count) != TARN_S_OK ||
        count != length / 2 || indexes[entries] != 0xA5A5) {
        std::abort();
    }
    std::uint8_t byte = 0;
    std::uint16_t word = 0;
    std::uint32_t dword = 0;
    (void)coe_extract_obj_data_type(data.data(), length, &word);
    (void)coe_extract_obj_max_subindex(data.data(), length, &byte);
    (void)coe_extract_obj_code(data.data(), length, &byte);
    (void)coe_extract_entry_value_info(data.data(), length, &byte);
    (void)coe_extract_entry_data_type(data.data(), length, &word);
    (void)coe_extract_entry_bit_length(data.data(), length, &word);
    (void)coe_extract_entry_access(data.data(), length, &word);
    (void)coe_extract_entry_unit_type(data.data(), length, &dword);
    check_text(coe_extract_obj_name, data, room);
    check_text(coe_extract_entry_description, data, room);
    for (const std::uint8_t which : {std::uint8_t{0x10}, std::uint8_t{0x20}, std::uint8_t{0x40}}) {
        check_value(which, data, room);
    }
    return 0;
}
