// The parser of adapter URLs ("vlan://id=5,prio=3/eth0"). It reads the text once, front to back,
// and never past its terminator; it writes nothing until the whole URL has been accepted.
#include "tarn/tarn_result.h"
#include "transport/netdrv/netdrv.h"

#include <cstring>

namespace {

constexpr char kScheme[] = "vlan://";
constexpr std::size_t kSchemeLength = sizeof(kScheme) - 1;

bool is_digit_of(char c, unsigned base, unsigned* value)
{
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a') + 10u;
    } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A') + 10u;
    } else {
        return false;
    }
    if (digit >= base) {
        return false;
    }
    *value = digit;
    return true;
}

// Reads the number in [*cursor, end) up to the next "," or the end, no greater than limit.
// A value that grows past the limit stops growing, so that no length of digits can overflow.
bool read_number(const char** cursor, const char* end, unsigned limit, std::uint16_t* out)
{
    const char* p = *cursor;
    if (p == end || *p < '0' || *p > '9') {
        return false; // empty, or a sign, a blank or anything else in front
    }
    unsigned base = 10;
    if (*p == '0' && end - p >= 2 && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
        if (p == end || *p == ',') {
            return false; // "0x" without a digit
        }
    } else if (*p == '0') {
        base = 8; // a lone "0" is zero in either notation
    }
    unsigned value = 0;
    while (p != end && *p != ',') {
        unsigned digit = 0;
        if (!is_digit_of(*p, base, &digit)) {
            return false;
        }
        if (value <= limit) {
            value = value * base + digit;
        }
        ++p;
    }
    if (value > limit) {
        return false;
    }
    *out = static_cast<std::uint16_t>(value);
    *cursor = p;
    return true;
}

bool starts_with(const char* p, const char* end, const char* key, std::size_t key_length)
{
    return static_cast<std::size_t>(end - p) >= key_length && std::memcmp(p, key, key_length) == 0;
}

} // namespace

TARN_RESULT netdrv_parse_vlan_url(const char* url, std::uint16_t* vlan_id, std::uint16_t* priority,
                                  char* name, std::size_t name_size)
{
    if (url == nullptr || vlan_id == nullptr || priority == nullptr || name == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The scheme is compared byte by byte so that a shorter text ends the comparison at its
    // terminator.
    for (std::size_t i = 0; i < kSchemeLength; ++i) {
        if (url[i] != kScheme[i]) {
            return TARN_E_INVALID_ARGUMENTS;
        }
    }
    const char* p = url + kSchemeLength;
    const char* slash = std::strchr(p, '/');
    if (slash == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    constexpr char kId[] = "id=";
    constexpr char kPrio[] = "prio=";
    bool have_id = false;
    bool have_prio = false;
    std::uint16_t id = 0;
    std::uint16_t prio = 0;
    for (;;) {
        if (starts_with(p, slash, kId, sizeof(kId) - 1) && !have_id) {
            p += sizeof(kId) - 1;
            if (!read_number(&p, slash, TARN_NETDRV_VLAN_ID_MAX, &id)) {
                return TARN_E_INVALID_ARGUMENTS;
            }
            have_id = true;
        } else if (starts_with(p, slash, kPrio, sizeof(kPrio) - 1) && !have_prio) {
            p += sizeof(kPrio) - 1;
            if (!read_number(&p, slash, TARN_NETDRV_VLAN_PRIO_MAX, &prio)) {
                return TARN_E_INVALID_ARGUMENTS;
            }
            have_prio = true;
        } else {
            return TARN_E_INVALID_ARGUMENTS; // unknown, repeated or empty parameter
        }
        if (p == slash) {
            break;
        }
        ++p; // the ","; one in front of the "/" leaves an empty parameter, refused above
    }
    if (!have_id) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const char* adapter = slash + 1;
    const std::size_t length = ::strnlen(adapter, TARN_NETDRV_VLAN_NAME_MAX + 1);
    if (length == 0 || length > TARN_NETDRV_VLAN_NAME_MAX || length >= name_size) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::memcpy(name, adapter, length);
    name[length] = '\0';
    *vlan_id = id;
    *priority = prio;
    return 0;
}
