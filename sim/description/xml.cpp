/*
 * Builds a tree of elements from XML text with Expat and supplies the helpers that readers of such
 * trees share: loading a file, parsing numbers and booleans, formatting hex and reporting errors
 * by line. parse_xml() hands Expat a builder as user data, and the start, text and end callbacks
 * grow the caller's root element through a stack of the elements still open. A callback that stops
 * the parse leaves its reason in the builder, and parse_xml() turns that into a message while the
 * parser still exists to give the line. The value parsers return false on bad input and leave
 * their output as it was.
 */
#include "sim/description/xml.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expat.h>
#include <limits>
#include <sstream>
#include <utility>

namespace tarn::sim {

namespace {

struct XmlBuilder {
    XML_Parser parser = nullptr;
    // The open elements, outermost first. The raw pointers stay good because a children vector
    // grows only while its owner is on top of the stack, when none of its earlier children is open
    // any more.
    std::vector<XmlElement*> stack;
    XmlElement* root = nullptr;
    bool has_root = false;
    bool too_deep = false;
    std::string unknown_encoding; // a declared encoding that Expat does not know
};

// Descriptions nest a handful of levels; a limit keeps a hostile file from exhausting the stack.
constexpr std::size_t kMaxDepth = 64;

// Strips blanks, tabs and line ends from both ends. A string of nothing else is cleared early,
// since substr() would throw on the npos that the search returns.
void trim(std::string& s)
{
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        s.clear();
        return;
    }
    const auto last = s.find_last_not_of(" \t\r\n");
    s = s.substr(first, last - first + 1);
}

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attributes)
{
    auto* b = static_cast<XmlBuilder*>(user);
    // The depth is checked before the element is added: 64 nested elements pass and the 65th start
    // tag stops the parse.
    if (b->stack.size() >= kMaxDepth) {
        b->too_deep = true;
        XML_StopParser(b->parser, XML_FALSE);
        return;
    }
    XmlElement* element;
    if (b->stack.empty()) {
        element = b->root;
        b->has_root = true;
    } else {
        b->stack.back()->children.emplace_back();
        element = &b->stack.back()->children.back();
    }
    element->name = name;
    element->line = static_cast<int>(XML_GetCurrentLineNumber(b->parser));
    // Expat passes a flat array of name, value, name, value, ended by a null name, hence the step
    // of two.
    for (int i = 0; attributes[i] != nullptr; i += 2) {
        element->attributes.emplace_back(attributes[i], attributes[i + 1]);
    }
    b->stack.push_back(element);
}

void XMLCALL on_end(void* user, const XML_Char*)
{
    auto* b = static_cast<XmlBuilder*>(user);
    // Trimming waits for the end tag because Expat may deliver one run of text in several pieces;
    // trimming each piece would lose blanks in the middle.
    trim(b->stack.back()->text);
    b->stack.pop_back();
}

void XMLCALL on_text(void* user, const XML_Char* text, int length)
{
    auto* b = static_cast<XmlBuilder*>(user);
    if (!b->stack.empty()) {
        // The text has no terminating null, so the given length is what bounds it.
        b->stack.back()->text.append(text, static_cast<std::size_t>(length));
    }
}

// Expat knows UTF-8, UTF-16, ISO-8859-1 and US-ASCII; for any other declared encoding it asks
// here. Nothing is converted: the name is kept for a message that says what to do.
int XMLCALL on_unknown_encoding(void* data, const XML_Char* name, XML_Encoding*)
{
    static_cast<XmlBuilder*>(data)->unknown_encoding = name;
    return XML_STATUS_ERROR;
}

} // namespace

// The pointer refers into this element and lasts as long as its attributes are left alone. Null
// means the attribute is absent, which callers can tell from one that is present but empty.
const std::string* XmlElement::attribute(const std::string& key) const
{
    for (const auto& [k, v] : attributes) {
        if (k == key) {
            return &v;
        }
    }
    return nullptr;
}

const XmlElement* XmlElement::child(const std::string& key) const
{
    for (const auto& c : children) {
        if (c.name == key) {
            return &c;
        }
    }
    return nullptr;
}

// Direct children only, in document order. The pointers refer into this element's own vector and
// go stale when it changes.
std::vector<const XmlElement*> XmlElement::children_named(const std::string& key) const
{
    std::vector<const XmlElement*> found;
    for (const auto& c : children) {
        if (c.name == key) {
            found.push_back(&c);
        }
    }
    return found;
}

std::string XmlElement::child_text(const std::string& key) const
{
    const XmlElement* c = child(key);
    return c != nullptr ? c->text : std::string();
}

bool parse_xml(const std::string& text, const std::string& name, XmlElement& root,
               std::string& error)
{
    // A reused root must not keep attributes or children of an earlier document. After a failed
    // parse it holds whatever was built up to the error.
    root = XmlElement{};
    XmlBuilder builder;
    builder.root = &root;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) {
        error = name + ":0: out of memory creating the XML parser";
        return false;
    }
    builder.parser = parser;
    XML_SetUserData(parser, &builder);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    XML_SetUnknownEncodingHandler(parser, on_unknown_encoding, &builder);
    // Expat takes an int length; descriptions are far smaller, but do not let a huge file wrap.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        XML_ParserFree(parser);
        error = name + ":0: file too large";
        return false;
    }
    // The document goes in as one final piece, so an element left open at its end is an error too.
    const XML_Status status =
        XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
    bool ok = true;
    // Depth is asked first: stopping the parser also yields an error status, which would otherwise
    // end in the general message below.
    if (builder.too_deep) {
        std::ostringstream msg;
        msg << name << ':' << XML_GetCurrentLineNumber(parser)
            << ": malformed XML: elements nested deeper than " << kMaxDepth;
        error = msg.str();
        ok = false;
    } else if (status != XML_STATUS_OK && !builder.unknown_encoding.empty()) {
        std::ostringstream msg;
        msg << name << ':' << XML_GetCurrentLineNumber(parser) << ": encoding \""
            << builder.unknown_encoding
            << "\" is not supported (UTF-8, UTF-16, ISO-8859-1 or US-ASCII); convert the file "
               "to UTF-8";
        error = msg.str();
        ok = false;
    } else if (status != XML_STATUS_OK) {
        std::ostringstream msg;
        msg << name << ':' << XML_GetCurrentLineNumber(parser)
            << ": malformed XML: " << XML_ErrorString(XML_GetErrorCode(parser));
        error = msg.str();
        ok = false;
    } else if (!builder.has_root) {
        error = name + ":1: malformed XML: no element found";
        ok = false;
    }
    XML_ParserFree(parser);
    return ok;
}

bool read_file(const std::string& path, std::string& text, std::string& error)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot open \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    std::string content;
    char buffer[8192];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
        content.append(buffer, got);
    }
    const bool failed = std::ferror(file) != 0;
    // Saved before fclose(), which may change errno.
    const int why = errno;
    std::fclose(file);
    if (failed) {
        error = "cannot read \"" + path + "\": " + std::strerror(why);
        return false;
    }
    text = std::move(content);
    return true;
}

bool parse_unsigned(const std::string& text, std::uint64_t& value)
{
    std::string s = text;
    trim(s);
    int base = 10;
    std::size_t start = 0;
    // At least one character must follow the prefix. A bare "0x" is therefore read as decimal and
    // fails at the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        start = 2;
    } else if (s.size() > 2 && s[0] == '#' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        start = 2;
    }
    if (start >= s.size()) {
        return false;
    }
    // strtoull() alone would take a sign, and "-1" would wrap to the largest value, so each
    // character is checked first.
    for (std::size_t i = start; i < s.size(); ++i) {
        const char c = s[i];
        const bool digit = (c >= '0' && c <= '9') ||
                           (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!digit) {
            return false;
        }
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str() + start, &end, base);
    if (errno == ERANGE || end == nullptr || *end != '\0') {
        return false;
    }
    value = v;
    return true;
}

bool parse_signed(const std::string& text, std::int64_t& value)
{
    std::string s = text;
    trim(s);
    const bool negative = !s.empty() && s[0] == '-';
    std::uint64_t magnitude = 0;
    if (!parse_unsigned(negative ? s.substr(1) : s, magnitude)) {
        return false;
    }
    // The lowest value has a magnitude one above the highest: 9223372036854775808 passes only with
    // a minus sign. It is assigned directly, as that magnitude does not fit the signed type to be
    // negated.
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > limit + 1) {
            return false;
        }
        value = magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(magnitude);
    } else {
        if (magnitude > limit) {
            return false;
        }
        value = static_cast<std::int64_t>(magnitude);
    }
    return true;
}

bool parse_boolean(const std::string& text, bool& value)
{
    std::string s = text;
    trim(s);
    if (s == "1" || s == "true") {
        value = true;
        return true;
    }
    if (s == "0" || s == "false") {
        value = false;
        return true;
    }
    return false;
}

std::string hex(std::uint64_t value, int digits)
{
    // Sixteen digits, the prefix and the terminator take 19 bytes. The digit count is a minimum:
    // 0x1A with 4 digits gives 0x001A, while a wider value is not cut.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return buf;
}

bool XmlReader::fail(int line, const std::string& what)
{
    error_ = name_ + ":" + std::to_string(line) + ": " + what;
    return false;
}

} // namespace tarn::sim
