// A small element tree read with Expat, for the description and ESI readers: both walk their
// documents freely and report errors with the line of the element at fault.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarn::sim {

struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text; // character data directly inside the element, trimmed
    std::vector<XmlElement> children;
    int line = 0;

    const std::string* attribute(const std::string& key) const;
    const XmlElement* child(const std::string& key) const;
    std::vector<const XmlElement*> children_named(const std::string& key) const;
    // Trimmed text of the named child, or "" when there is none.
    std::string child_text(const std::string& key) const;
};

// Parses a whole document. On failure returns false with "name:line: malformed XML: ..." in error.
bool parse_xml(const std::string& text, const std::string& name, XmlElement& root,
               std::string& error);

// Reads a whole file into `text`; false with a message when it cannot be read.
bool read_file(const std::string& path, std::string& text, std::string& error);

// Numbers as descriptions and ESI files write them: decimal, "0x..." or ESI "#x..." hex; an
// optional leading '-' for signed values.
bool parse_unsigned(const std::string& text, std::uint64_t& value);
bool parse_signed(const std::string& text, std::int64_t& value);
bool parse_boolean(const std::string& text, bool& value);

// An unsigned number that must fit in T; `value` is left alone when it does not.
template <typename T> bool parse_unsigned_as(const std::string& text, T& value)
{
    std::uint64_t v = 0;
    if (!parse_unsigned(text, v) || v > static_cast<std::uint64_t>(static_cast<T>(~T{0}))) {
        return false;
    }
    value = static_cast<T>(v);
    return true;
}

// "0x" and `digits` upper-case hex digits, for messages.
std::string hex(std::uint64_t value, int digits);

// Base of the readers that walk a document: a failure names the document and the line at fault,
// as "name:line: what", in the caller's error string.
class XmlReader {
protected:
    XmlReader(std::string name, std::string& error) : name_(std::move(name)), error_(error) {}

    bool fail(int line, const std::string& what);
    bool fail(const XmlElement& at, const std::string& what) { return fail(at.line, what); }

    std::string name_;
    std::string& error_;
};

} // namespace tarn::sim
