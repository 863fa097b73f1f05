// The XML dump of the configuration tree, written in portions into the caller's buffers.
//
// Each node becomes an element "<name Id="id" Type="type">", its value, its children and its
// close tag, depth first. Every piece (an open tag, a value, a close tag) is formatted once into
// the cursor's text buffer and copied from there as far as each buffer takes it, so that a dump
// goes on exactly where the last portion stopped, whatever the buffers' sizes.
//
// Texts are written as CDATA sections, split around every "]]>" so that the section cannot end
// inside the text; attribute values, written as element text, have "&", "<" and ">" written as
// entities. The loader (autoconfig_load.cpp) reads both back as they were.
#include "autoconfig/autoconfig_tree.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// First size of the cursor's text buffer, allocated by autoconf_dump_start; reserve enlarges it
// when a piece needs more.
constexpr std::uint32_t kTextStart = 1024;

// The steps of a node in the cursor. A leaf goes through them in order; a node with children goes
// from kValue to its first child's kOpen and reaches kClose when its last child has closed.
enum : std::uint32_t { kOpen = 0, kValue = 1, kClose = 2 };

// Makes room for a pending text of at least need bytes.
TARN_RESULT reserve(TARN_AUTOCONF_OBJECT* object, std::uint64_t need)
{
    TARN_AUTOCONF_CURSOR& cursor = object->cursor;
    // The buffer grows but does not shrink during a dump, so a size once reached serves all later
    // pieces.
    if (need <= cursor.size) {
        return TARN_S_OK;
    }
    if (need > 0x7FFFFFFFu) {
        return TARN_E_ENCODE;
    }
    auto size = static_cast<std::uint32_t>(need);
    // The service writes the new block into a local, so a null result leaves cursor.text and
    // cursor.size as they were and autoconf_dump_release still has the pointer to free.
    void* block = cursor.text;
    service_call(object->env, SVC_MEMORY_REALLOC, static_cast<std::size_t>(size), &block);
    if (block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    cursor.text = static_cast<char*>(block);
    cursor.size = size;
    return TARN_S_OK;
}

// The pending text becomes the formatted one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
TARN_RESULT format(TARN_AUTOCONF_OBJECT* object, const char* pattern, ...)
{
    TARN_AUTOCONF_CURSOR& cursor = object->cursor;
    // The first round may find the buffer too small; vsnprintf then reports the full length,
    // reserve makes room and the next round formats again. The argument list is started anew in
    // each round because vsnprintf uses it up.
    for (;;) {
        va_list arguments;
        va_start(arguments, pattern);
        const int written = std::vsnprintf(cursor.text, cursor.size, pattern, arguments);
        va_end(arguments);
        if (written < 0) {
            return TARN_E_ENCODE;
        }
        // The length leaves out the terminating NUL, so it must be smaller than the size: in 1024
        // bytes a text of 1023 fits, while one of 1024 is cut and asks reserve for 1025.
        if (static_cast<std::uint32_t>(written) < cursor.size) {
            cursor.length = static_cast<std::uint32_t>(written);
            return TARN_S_OK;
        }
        const TARN_RESULT grown = reserve(object, static_cast<std::uint64_t>(written) + 1);
        if (TARN_FAILED(grown)) {
            return grown;
        }
    }
}
#pragma GCC diagnostic pop

bool has_value(const TARN_AUTOCONF_NODE* node)
{
    return node->type != TARN_AUTOCONF_NODE_NONE;
}

// A node whose data is null counts as an empty text, so a string node then gives "<![CDATA[]]>".
const char* text_of(const TARN_AUTOCONF_NODE* node)
{
    return node->data != nullptr ? reinterpret_cast<const char*>(node->data) : "";
}

// A text as one CDATA section per run without "]]>".
TARN_RESULT format_cdata(TARN_AUTOCONF_OBJECT* object, const char* text)
{
    static constexpr char kOpenSection[] = "<![CDATA[";
    static constexpr char kCloseSection[] = "]]>";
    // Ends the section after "]]" and opens the next one before ">", so neither section holds the
    // full mark: "a]]>b" becomes "<![CDATA[a]]]]><![CDATA[>b]]>".
    static constexpr char kSplit[] = "]]]]><![CDATA[>";
    const std::size_t length = std::strlen(text);
    std::size_t splits = 0;
    // The search goes on behind the three characters found, as the copying loop below does; both
    // must find the same places or the reserved size would not match what is written.
    for (const char* at = std::strstr(text, kCloseSection); at != nullptr;
         at = std::strstr(at + 3, kCloseSection)) {
        ++splits;
    }
    // The length already counts the three characters of each "]]>", so a split adds the difference
    // of the two sizes, 12. For "a]]>b" that is 9 + 5 + 12 + 4 = 30 bytes: 29 written and one to
    // spare.
    const std::uint64_t need = sizeof(kOpenSection) - 1 + length +
                               splits * (sizeof(kSplit) - sizeof(kCloseSection)) +
                               sizeof(kCloseSection);
    const TARN_RESULT result = reserve(object, need);
    if (TARN_FAILED(result)) {
        return result;
    }
    char* out = object->cursor.text;
    std::memcpy(out, kOpenSection, sizeof(kOpenSection) - 1);
    out += sizeof(kOpenSection) - 1;
    const char* from = text;
    for (const char* at = std::strstr(from, kCloseSection); at != nullptr;
         at = std::strstr(from, kCloseSection)) {
        std::memcpy(out, from, static_cast<std::size_t>(at - from));
        out += at - from;
        std::memcpy(out, kSplit, sizeof(kSplit) - 1);
        out += sizeof(kSplit) - 1;
        from = at + 3;
    }
    const std::size_t rest = std::strlen(from);
    std::memcpy(out, from, rest);
    out += rest;
    std::memcpy(out, kCloseSection, sizeof(kCloseSection) - 1);
    out += sizeof(kCloseSection) - 1;
    // The piece gets no terminating NUL; autoconf_dump copies by cursor.length alone.
    object->cursor.length = static_cast<std::uint32_t>(out - object->cursor.text);
    return TARN_S_OK;
}

// An attribute's text with the characters that XML reserves in element text as entities.
TARN_RESULT format_escaped(TARN_AUTOCONF_OBJECT* object, const char* text)
{
    // Counts the output before writing it, starting with one spare byte. The 5 and 4 must stay the
    // lengths of the entities below: "a<b" needs 1 + 1 + 4 + 1 = 7 and fills 6.
    std::uint64_t need = 1;
    for (const char* at = text; *at != '\0'; ++at) {
        need += *at == '&' ? 5 : (*at == '<' || *at == '>') ? 4 : 1;
    }
    const TARN_RESULT result = reserve(object, need);
    if (TARN_FAILED(result)) {
        return result;
    }
    char* out = object->cursor.text;
    for (const char* at = text; *at != '\0'; ++at) {
        const char* entity = *at == '&'   ? "&amp;"
                             : *at == '<' ? "&lt;"
                             : *at == '>' ? "&gt;"
                                          : nullptr;
        if (entity != nullptr) {
            const std::size_t length = std::strlen(entity);
            std::memcpy(out, entity, length);
            out += length;
        } else {
            *out++ = *at;
        }
    }
    object->cursor.length = static_cast<std::uint32_t>(out - object->cursor.text);
    return TARN_S_OK;
}

// Writes two uppercase digits per byte, the high half first, so 0x3F becomes "3F". A blob of
// length 0 gives an empty piece.
TARN_RESULT format_hex(TARN_AUTOCONF_OBJECT* object, const TARN_AUTOCONF_NODE* node)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Doubling in 64 bits cannot wrap, and reserve refuses anything above 0x7FFFFFFF, so the
    // 32-bit product stored as the length below is exact.
    const TARN_RESULT result = reserve(object, std::uint64_t{node->length} * 2 + 1);
    if (TARN_FAILED(result)) {
        return result;
    }
    char* out = object->cursor.text;
    for (std::uint32_t i = 0; i < node->length; ++i) {
        *out++ = kDigits[node->data[i] >> 4];
        *out++ = kDigits[node->data[i] & 0x0F];
    }
    object->cursor.length = node->length * 2;
    return TARN_S_OK;
}

TARN_RESULT format_value(TARN_AUTOCONF_OBJECT* object, const TARN_AUTOCONF_NODE* node)
{
    switch (node->type) {
    case TARN_AUTOCONF_NODE_DWORD:
    case TARN_AUTOCONF_NODE_DWORD_REF:
        return format(object, "%u", static_cast<unsigned>(node->number));
    case TARN_AUTOCONF_NODE_SDWORD:
        // The number is kept unsigned; the cast brings the sign back, so 0xFFFFFFFF is written as
        // "-1" here and as "4294967295" for an unsigned node.
        return format(object, "%d", static_cast<int>(static_cast<std::int32_t>(node->number)));
    case TARN_AUTOCONF_NODE_STRING:
        return format_cdata(object, text_of(node));
    case TARN_AUTOCONF_NODE_BLOB:
        return format_hex(object, node);
    case TARN_AUTOCONF_NODE_ATTRIBUTE:
        return format_escaped(object, text_of(node));
    default:
        // The buffer still holds the open tag at this point. Without the zero length that tag
        // would be copied a second time as the value.
        object->cursor.length = 0;
        return TARN_S_OK;
    }
}

// Formats the current step's piece and moves the indent as the piece asks.
TARN_RESULT format_piece(TARN_AUTOCONF_OBJECT* object)
{
    TARN_AUTOCONF_CURSOR& cursor = object->cursor;
    const TARN_AUTOCONF_NODE* node = cursor.current;
    // "%*c" pads one blank to this width, so the indent is the number of blanks before the tag.
    const int indent = static_cast<int>(cursor.indent);
    TARN_RESULT result = TARN_S_OK;
    switch (cursor.step) {
    case kOpen:
        result = format(object, "\n%*c<%s Id=\"%u\" Type=\"%u\">", indent, ' ', node->name,
                        static_cast<unsigned>(node->id), static_cast<unsigned>(node->type));
        // The indent moves only after successful formatting, so a piece that failed and is tried
        // again is not indented twice. The last child's close tag takes the level back before the
        // parent's is formatted.
        if (TARN_SUCCEEDED(result) && node->first_child != nullptr) {
            ++cursor.indent;
        }
        break;
    case kValue:
        result = format_value(object, node);
        break;
    default:
        // A leaf with a value closes on the line of its text; a node with children or without
        // value closes on a line of its own.
        result = !has_value(node) || node->first_child != nullptr
                     ? format(object, "\n%*c</%s>", indent, ' ', node->name)
                     : format(object, "</%s>", node->name);
        if (TARN_SUCCEEDED(result) && node->next == nullptr && cursor.indent > 0) {
            --cursor.indent;
        }
        break;
    }
    if (TARN_SUCCEEDED(result)) {
        cursor.formatted = 1;
        cursor.position = 0;
    }
    return result;
}

// The piece of the current step has been copied whole: on to the next.
void advance(TARN_AUTOCONF_CURSOR& cursor)
{
    cursor.formatted = 0;
    cursor.position = 0;
    TARN_AUTOCONF_NODE* node = cursor.current;
    switch (cursor.step) {
    case kOpen:
        cursor.step = kValue;
        return;
    case kValue:
        // The node's own close tag waits until the walk comes back up from its last child.
        if (node->first_child != nullptr) {
            cursor.current = node->first_child;
            cursor.step = kOpen;
        } else {
            cursor.step = kClose;
        }
        return;
    default:
        // Tested before the siblings, so the dump ends with the start node's close tag and does
        // not run on into the nodes beside or above it.
        if (node == cursor.start) {
            cursor.current = nullptr;
        } else if (node->next != nullptr) {
            cursor.current = node->next;
            cursor.step = kOpen;
        } else {
            // After the last sibling the parent's open tag and value are long written, so just its
            // close tag is due. The parent links take the place of a stack.
            cursor.current = node->parent;
            cursor.step = kClose;
        }
        return;
    }
}

TARN_RESULT full(TARN_AUTOCONF_OBJECT* object, std::uint32_t written)
{
    // Called when the buffer is full, so nothing written means a buffer of size 0, which could not
    // move the dump on.
    object->status = written > 0 ? TARN_S_TRY_AGAIN : TARN_E_BUFFER_LIMIT;
    return static_cast<TARN_RESULT>(object->status);
}

} // namespace

TARN_RESULT autoconf_dump_start(TARN_AUTOCONF_OBJECT* object, std::uint32_t option,
                                TARN_AUTOCONF_NODE* start)
{
    const bool busy = (object->flags & TARN_AUTOCONF_FLAG_BUSY) != 0;
    // Bit 0 of the option lets a dump begin while the object is busy, but not while another dump
    // is open, since both would share the one cursor.
    if ((busy && (option & 1u) == 0) || (object->flags & TARN_AUTOCONF_FLAG_SERIALIZING) != 0) {
        return TARN_E_BUSY;
    }
    TARN_AUTOCONF_CURSOR& cursor = object->cursor;
    cursor = TARN_AUTOCONF_CURSOR{};
    cursor.text = static_cast<char*>(env_alloc(object->env, kTextStart));
    if (cursor.text == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    cursor.size = kTextStart;
    // A dump of the root writes nothing: the root is the object, not an element.
    cursor.start = start != &object->root ? start : nullptr;
    // With a null start the dump is open but has no pieces: autoconf_dump succeeds at once with
    // nothing written.
    cursor.current = cursor.start;
    if (cursor.current != nullptr) {
        object->status = TARN_S_TRY_AGAIN;
    }
    // Taken before the flags are set below, so autoconf_dump_terminate can tell whether the object
    // was busy before the dump.
    cursor.saved_flags = object->flags;
    object->flags |= TARN_AUTOCONF_FLAG_BUSY | TARN_AUTOCONF_FLAG_SERIALIZING;
    cursor.step = kOpen;
    cursor.indent = 1;
    return TARN_S_OK;
}

TARN_RESULT autoconf_dump(TARN_AUTOCONF_OBJECT* object, char* buffer, std::uint32_t size,
                          std::uint32_t* written)
{
    TARN_AUTOCONF_CURSOR& cursor = object->cursor;
    if ((object->flags & TARN_AUTOCONF_FLAG_SERIALIZING) == 0 || cursor.aborted != 0) {
        return TARN_E_ABORTED;
    }
    // The output is not NUL-terminated; this only makes the buffer an empty string when nothing
    // follows. Callers go by the written count.
    if (size > 0) {
        buffer[0] = '\0';
    }
    *written = 0;
    std::uint32_t count = 0;
    while (cursor.current != nullptr) {
        // The formatted mark outlives the call, so a piece cut by a full buffer resumes at
        // cursor.position instead of being formatted again.
        if (cursor.formatted == 0) {
            const TARN_RESULT formatted = format_piece(object);
            // What was copied before the failure stays in the buffer and is counted.
            if (TARN_FAILED(formatted)) {
                *written = count;
                object->status = formatted;
                return formatted;
            }
        }
        if (cursor.position < cursor.length) {
            if (count == size) {
                *written = count;
                return full(object, count);
            }
            const std::uint32_t left = cursor.length - cursor.position;
            const std::uint32_t room = size - count;
            const std::uint32_t take = left < room ? left : room;
            std::memcpy(buffer + count, cursor.text + cursor.position, take);
            count += take;
            cursor.position += take;
            if (cursor.position < cursor.length) {
                continue;
            }
        }
        // A buffer filled exactly at the end of a piece returns before advancing; the next call
        // finds nothing left of the piece and goes on. After the last close tag this means one
        // more call, which writes nothing and returns TARN_S_OK.
        if (count == size) {
            *written = count;
            return full(object, count);
        }
        advance(cursor);
    }
    *written = count;
    object->status = TARN_S_OK;
    return TARN_S_OK;
}

TARN_RESULT autoconf_dump_terminate(TARN_AUTOCONF_OBJECT* object)
{
    if ((object->flags & TARN_AUTOCONF_FLAG_SERIALIZING) == 0) {
        return TARN_E_ABORTED;
    }
    object->flags &= ~TARN_AUTOCONF_FLAG_SERIALIZING;
    // A busy state that was there before the dump belongs to someone else and stays.
    if ((object->cursor.saved_flags & TARN_AUTOCONF_FLAG_BUSY) == 0) {
        object->flags &= ~TARN_AUTOCONF_FLAG_BUSY;
    }
    autoconf_dump_release(object);
    return TARN_S_OK;
}

void autoconf_dump_release(TARN_AUTOCONF_OBJECT* object)
{
    env_free(object->env, object->cursor.text);
    // Clearing the cursor also drops the freed pointer. The flags are left to the caller.
    object->cursor = TARN_AUTOCONF_CURSOR{};
}
