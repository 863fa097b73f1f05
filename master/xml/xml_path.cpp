// The XML parser module's path test (SVC_XML_PATH_IS): a pattern against the path of the open
// levels.
#include "master/xml/xml_parser.h"

#include <cstring>

// From the end the pattern must agree with the path up to its "~" (or entirely); from the start
// the path must agree with the pattern exactly up to that "~".
TARN_RESULT xml_path_match(const char* pattern, const TARN_XML_BUFFER& path, std::uint8_t* flag)
{
    const std::size_t n = pattern == nullptr ? 0 : std::strlen(pattern);
    if (n == 0) {
        *flag = 1;
        return TARN_S_OK;
    }
    *flag = 0;
    if (path.data == nullptr) {
        return TARN_S_OK;
    }
    const char* s = path.data;
    const std::size_t m = path.length;
    std::size_t i = 0; // characters equal from the end
    while (i < n && i < m && pattern[n - 1 - i] == s[m - 1 - i]) {
        ++i;
    }
    if (i == n) {
        *flag = 1;
        return TARN_S_OK;
    }
    const std::size_t tilde = n - 1 - i;
    if (pattern[tilde] != '~') {
        return TARN_S_OK;
    }
    std::size_t j = 0; // characters equal from the start
    while (j < n && j < m && pattern[j] == s[j]) {
        ++j;
    }
    if (j == tilde) {
        *flag = 1;
        return TARN_S_OK;
    }
    return TARN_E_INVALID_ARGUMENTS;
}
