// The XML parser module's numbers: the texts that the getters read as integers, and the digits
// of hexadecimal data.
#include "master/xml/xml_parser.h"

#include <cstdint>

namespace {

bool is_hex_letter(char c)
{
    return (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

struct Number {
    std::uint64_t magnitude;
    bool negative;
};

// Reads the text as a number: "#x" or "#X" before hexadecimal digits; a leading minus sign means
// decimal; otherwise a letter A-F makes the text hexadecimal (its first character may then be a
// number sign and its second an x, both skipped), all digits decimal. A value beyond 64 bits is
// refused rather than wrapped.
TARN_RESULT read_number(const char* text, std::uint32_t length, bool is_signed, Number* number)
{
    if (length == 0) {
        return TARN_E_NO_CONTENT;
    }
    std::uint32_t base = 10;
    if (length >= 3 && text[0] == '#' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
    } else if (length >= 2 && text[0] == '-') {
        base = 10;
    } else {
        for (std::uint32_t i = length; i-- > 0;) {
            if (is_hex_letter(text[i])) {
                base = 16;
                break;
            }
            if (xml_digit_value(text[i]) < 0) {
                return TARN_E_DECODE;
            }
        }
    }
    std::uint64_t value = 0;
    bool negative = false;
    for (std::uint32_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (base == 16 && ((i == 0 && c == '#') || (i == 1 && (c == 'x' || c == 'X')))) {
            continue;
        }
        if (is_signed && i == 0 && c == '-') {
            negative = true;
            continue;
        }
        const int digit = xml_digit_value(c);
        if (digit < 0 || static_cast<std::uint32_t>(digit) >= base) {
            return TARN_E_DECODE;
        }
        const auto d = static_cast<std::uint64_t>(digit);
        if (value > (UINT64_MAX - d) / base) {
            return TARN_E_DECODE;
        }
        value = value * base + d;
    }
    number->magnitude = value;
    number->negative = negative;
    return TARN_S_OK;
}

} // namespace

int xml_digit_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

TARN_RESULT xml_read_unsigned(const TARN_XML_BUFFER& text, std::uint64_t maximum,
                              std::uint64_t* value)
{
    Number number{};
    const TARN_RESULT result = read_number(text.data, text.length, false, &number);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (number.magnitude > maximum) {
        return TARN_E_DECODE;
    }
    *value = number.magnitude;
    return TARN_S_OK;
}

// Range minimum = -(maximum + 1), checked on the magnitude so that no 64-bit value wraps into
// range.
TARN_RESULT xml_read_signed(const TARN_XML_BUFFER& text, std::int64_t maximum, std::int64_t* value)
{
    Number number{};
    const TARN_RESULT result = read_number(text.data, text.length, true, &number);
    if (TARN_FAILED(result)) {
        return result;
    }
    const auto limit = static_cast<std::uint64_t>(maximum) + (number.negative ? 1u : 0u);
    if (number.magnitude > limit) {
        return TARN_E_DECODE;
    }
    const auto magnitude = static_cast<std::int64_t>(number.magnitude);
    *value = number.negative ? -magnitude : magnitude;
    return TARN_S_OK;
}
