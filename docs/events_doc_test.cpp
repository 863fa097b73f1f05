// docs/EVENTS.md against the modules' event-text tables (the TarnEventText kTexts[] of each
// module): the document is what the tables make, every code with its severity, its text and the
// parameters the text shows. Run with TARN_WRITE_EVENTS_DOC=1 in the environment, the test writes
// the document anew instead of comparing it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The build defines TARN_SOURCE_DIR, so the test finds the sources whatever its working directory;
// the paths shown in the document are made relative to this root.
const fs::path kRoot = TARN_SOURCE_DIR;
const fs::path kDocument = kRoot / "docs" / "EVENTS.md";

// A file that cannot be opened reads as an empty string and raises no error, so a missing document
// shows up as a failed comparison in the test below.
std::string contents(const fs::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Tests, benchmarks and fuzzers are told by their file names and fixtures by their path, so that a
// sample table or constant in one of them adds no row to the document and no value to the lookup.
bool is_library_source(const fs::path& path)
{
    const std::string name = path.filename().string();
    return (path.extension() == ".cpp" || path.extension() == ".h") &&
           name.find("_test") == std::string::npos && name.find("_bench") == std::string::npos &&
           name.find("_fuzz") == std::string::npos &&
           path.string().find("testdata") == std::string::npos;
}

// The folders are listed by hand: a module in a folder that is not named here contributes neither
// events nor constants. Adding a top-level source folder means adding it to this list.
std::vector<fs::path> library_sources()
{
    std::vector<fs::path> files;
    for (const char* folder :
         {"core", "runtime", "master", "process", "lib", "transport", "slaves", "topology",
          "piservices", "mailbox", "protocols", "autoconfig", "diagnostics"}) {
        // The recursive iterator throws on a folder that does not exist, so a listed folder may be
        // absent only because of this check.
        if (!fs::exists(kRoot / folder)) {
            continue;
        }
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(kRoot / folder)) {
            if (entry.is_regular_file() && is_library_source(entry.path())) {
                files.push_back(entry.path());
            }
        }
    }
    // Directory iteration has no specified order. Sorting makes the result the same on every
    // machine, and with it the order of events that share a code, which the stable sort in
    // events_of_tables keeps.
    std::sort(files.begin(), files.end());
    return files;
}

// The string literals that stand side by side from the start of text (after blanks), joined, with
// their escapes of quotes and backslashes undone; nullopt when text does not start with one.
std::optional<std::string> literals(const std::string& text, std::size_t* end = nullptr)
{
    std::size_t at = text.find_first_not_of(" \t\r\n");
    if (at == std::string::npos || text[at] != '"') {
        return std::nullopt;
    }
    std::string joined;
    // Each pass of the outer loop takes one literal, as the compiler joins neighbours: "lost "
    // "link" becomes one text, lost link.
    while (at < text.size() && text[at] == '"') {
        for (++at; at < text.size() && text[at] != '"'; ++at) {
            // The backslash is dropped and the character after it copied without being looked at,
            // so an escaped quote does not end the literal.
            if (text[at] == '\\' && at + 1 < text.size()) {
                ++at;
            }
            joined += text[at];
        }
        // The search goes on behind the closing quote. When nothing but blanks follows, the
        // position is set to the end of the text, which ends the outer loop.
        at = text.find_first_not_of(" \t\r\n", at + 1);
        if (at == std::string::npos) {
            at = text.size();
        }
    }
    if (end != nullptr) {
        *end = at;
    }
    return joined;
}

// The parts of an initializer between its braces, split at the commas outside strings and
// braces.
std::vector<std::string> fields(const std::string& entry)
{
    // Starting with one empty part means the result has at least one element, even for an empty
    // entry; events_of_tables reads parts[0] without a check and relies on this. As an example,
    // 0x10, "a, b", f(1, 2) gives three parts, because the other commas stand in a string or in
    // parentheses.
    std::vector<std::string> parts(1);
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < entry.size(); ++i) {
        const char c = entry[i];
        if (quoted) {
            parts.back() += c;
            // An escape is copied as a pair, so that an escaped quote does not switch the string
            // state. The backslash stays in the part, because literals() undoes it later.
            if (c == '\\' && i + 1 < entry.size()) {
                parts.back() += entry[++i];
            } else if (c == '"') {
                quoted = false;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == '{' || c == '(') {
            ++depth;
        } else if (c == '}' || c == ')') {
            --depth;
        } else if (c == ',' && depth == 0) {
            // The separating comma opens a new part and belongs to neither; the continue keeps it
            // from being appended below.
            parts.emplace_back();
            continue;
        }
        parts.back() += c;
    }
    for (std::string& part : parts) {
        // A part of blanks only becomes empty here: the first erase removes everything, and the
        // second then starts at position 0, since npos + 1 wraps to 0.
        part.erase(0, part.find_first_not_of(" \t\r\n"));
        part.erase(part.find_last_not_of(" \t\r\n") + 1);
    }
    return parts;
}

// The entries of a table's body: what stands between each top-level pair of braces.
std::vector<std::string> entries(const std::string& body)
{
    std::vector<std::string> found;
    int depth = 0;
    bool quoted = false;
    bool comment = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        // Line comments are skipped up to their line break, so that a brace or a single quotation
        // mark in one cannot upset the depth or the string state.
        if (comment) {
            comment = c != '\n';
            continue;
        }
        if (quoted) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                quoted = false;
            }
            continue;
        }
        if (c == '/' && i + 1 < body.size() && body[i + 1] == '/') {
            comment = true;
        } else if (c == '"') {
            // Only the outermost braces mark an entry, while inner ones just change the depth: {1,
            // {2}}, {3} gives "1, {2}" and "3". The body must therefore start behind the table's
            // own opening brace, or the whole table would count as one entry.
            quoted = true;
        } else if (c == '{' && depth++ == 0) {
            start = i + 1;
        } else if (c == '}' && --depth == 0) {
            found.push_back(body.substr(start, i - start));
        }
    }
    return found;
}

// One row of the document. A mask of all ones stands for exactly one code, and document() then
// leaves the mask cell blank.
struct Event {
    std::uint32_t code;
    std::uint32_t mask;
    std::string text;
    std::string parameters; // in the order the text shows them
    std::string source;     // the file of the table
};

// Every "NAME = 0x..." of the sources, by file; a name is resolved in its own file first, then
// where it is defined once.
class Constants {
public:
    // Numbers are collected from all files first and aliases are resolved afterwards, so an alias
    // may stand in a file that is read before the one defining its target.
    explicit Constants(const std::vector<fs::path>& files)
    {
        // Accepts both NAME = 0x1F; and NAME{0x1Fu}; but only hexadecimal values. A decimal
        // constant or a computed one is not collected.
        static const std::regex definition(
            R"re(\b([A-Za-z_][A-Za-z0-9_]*)(?:\{|\s*=\s*)(0x[0-9A-Fa-f]+)u?\}?\s*;)re");
        static const std::regex define(
            R"re(#define\s+([A-Za-z_][A-Za-z0-9_]*)\s+(0x[0-9A-Fa-f]+)u?)re");
        // The right side must be written in capitals, which keeps ordinary assignments between
        // variables out of the alias list.
        static const std::regex alias(
            R"re(\b([A-Za-z_][A-Za-z0-9_]*)\s*=\s*([A-Z][A-Z0-9_]+)\s*;)re");
        std::vector<fs::path> all = files;
        // The public headers serve the name lookup only. They are not in the list that
        // events_of_tables searches for tables.
        for (const fs::directory_entry& entry :
             fs::directory_iterator(kRoot / "include" / "tarn")) {
            all.push_back(entry.path());
        }
        std::vector<std::pair<std::string, std::string>> aliases;
        for (const fs::path& file : all) {
            const std::string text = contents(file);
            for (const std::regex* form : {&definition, &define}) {
                for (std::sregex_iterator m(text.begin(), text.end(), *form), end; m != end; ++m) {
                    const std::uint32_t value =
                        static_cast<std::uint32_t>(std::stoul((*m)[2].str(), nullptr, 16));
                    // Within a file the last definition of a name wins, while the list over all
                    // files keeps each one, so that value() can see whether they disagree.
                    by_file_[file.string()][(*m)[1].str()] = value;
                    everywhere_[(*m)[1].str()].push_back(value);
                }
            }
            for (std::sregex_iterator m(text.begin(), text.end(), alias), end; m != end; ++m) {
                aliases.emplace_back((*m)[1].str(), (*m)[2].str());
            }
        }
        // A name that stands for another: its value, once the other's is known.
        for (const auto& [name, other] : aliases) {
            // An alias is taken over only when its target has a single definition. There is one
            // pass in the order of reading, so an alias of an alias resolves only if the inner one
            // came earlier.
            const auto v = everywhere_.find(other);
            if (v != everywhere_.end() && v->second.size() == 1) {
                everywhere_[name].push_back(v->second.front());
            }
        }
    }

    std::optional<std::uint32_t> value(const std::string& expression, const fs::path& file) const
    {
        // A number written in the table itself needs no lookup; stoul stops at a suffix such as u.
        if (expression.rfind("0x", 0) == 0) {
            return static_cast<std::uint32_t>(std::stoul(expression, nullptr, 16));
        }
        if (const auto own = by_file_.find(file.string()); own != by_file_.end()) {
            if (const auto v = own->second.find(expression); v != own->second.end()) {
                return v->second;
            }
        }
        // The header beside the file, then a name defined once anywhere.
        fs::path header = file;
        // A .cpp file gets the names of the header with the same path and stem, which comes before
        // the global list because another module may use the same name for a different value.
        header.replace_extension(".h");
        if (const auto own = by_file_.find(header.string()); own != by_file_.end()) {
            if (const auto v = own->second.find(expression); v != own->second.end()) {
                return v->second;
            }
        }
        if (const auto v = everywhere_.find(expression); v != everywhere_.end()) {
            // A name defined several times still counts when all its values agree. If they differ,
            // picking one would be a guess, so the result is nullopt and the caller reports the
            // entry.
            if (std::all_of(v->second.begin(), v->second.end(),
                            [&](std::uint32_t x) { return x == v->second.front(); })) {
                return v->second.front();
            }
        }
        return std::nullopt;
    }

private:
    // The key is the path as library_sources() spells it; value() must be given a path from the
    // same list to find the file's own names.
    std::map<std::string, std::map<std::string, std::uint32_t>> by_file_;
    std::map<std::string, std::vector<std::uint32_t>> everywhere_;
};

// The text a writer function writes: the format of its first snprintf, or a note that it composes
// the text itself.
std::string writer_text(const std::string& file_text, const std::string& writer,
                        std::string* parameters)
{
    *parameters = "computed";
    static const std::regex identifier("[A-Za-z_][A-Za-z0-9_]*");
    // The name goes unescaped into the regular expression below, so only a plain identifier may
    // pass. Anything else, such as a lambda, is reported as composed text.
    if (!std::regex_match(writer, identifier)) {
        return "(text composed by " + writer + ")";
    }
    const std::regex definition("\\bint\\s+" + writer + "\\s*\\(const TARN_EVENT&");
    for (std::sregex_iterator m(file_text.begin(), file_text.end(), definition), end; m != end;
         ++m) {
        // The definition, not the declaration: its parameter list is followed by its body.
        const std::size_t close = file_text.find(')', static_cast<std::size_t>(m->position(0)));
        // A declaration has a semicolon behind its parameter list and is passed over; the search
        // goes on to the next match.
        const std::size_t after = file_text.find_first_not_of(" \t\r\n", close + 1);
        if (after == std::string::npos || file_text[after] != '{') {
            continue;
        }
        const std::size_t call = file_text.find("snprintf(", after);
        // A closing brace at the start of a line is taken as the end of the function. A snprintf
        // behind it belongs to another function and must not supply this writer's text.
        const std::size_t next = file_text.find("\n}", after);
        if (call == std::string::npos || call > next) {
            break;
        }
        const std::size_t stop = file_text.find(");", call);
        // The 9 is the length of "snprintf(", so the cut holds just the arguments, up to the first
        // ");" after the call.
        const std::vector<std::string> arguments =
            fields(file_text.substr(call + 9, stop - call - 9));
        // The format follows the buffer and its size; the arguments after it are the values.
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            // The first argument that begins with a string literal is the format, so the buffer
            // and size before it may be any expressions.
            const std::optional<std::string> format = literals(arguments[i]);
            if (!format) {
                continue;
            }
            std::string shown;
            for (std::size_t j = i + 1; j < arguments.size(); ++j) {
                std::string value = "computed";
                for (const char* p : {"p1", "p2", "p3"}) {
                    // The argument only has to contain the parameter: event.p1 >> 16 is shown as
                    // p1. An argument that names none of the three stays "computed".
                    if (arguments[j].find(std::string("event.") + p) != std::string::npos) {
                        value = p;
                    }
                }
                shown += (shown.empty() ? "" : ", ") + value;
            }
            *parameters = shown.empty() ? "none" : shown;
            return *format;
        }
        break;
    }
    return "(text composed by " + writer + ")";
}

// Declared ahead because events_of_tables calls it before its definition further down.
std::string parameters_of(const std::string& text);

std::vector<Event> events_of_tables(std::vector<std::string>* problems)
{
    const std::vector<fs::path> files = library_sources();
    const Constants constants(files);
    std::vector<Event> events;
    // The table is found by its exact spelling, spaces included. A table declared in another form
    // is not seen, and its events do not reach the document.
    static const std::regex table(R"(constexpr TarnEventText k\w*\[\] = \{)");
    for (const fs::path& file : files) {
        const std::string text = contents(file);
        for (std::sregex_iterator m(text.begin(), text.end(), table), end; m != end; ++m) {
            const std::size_t start = static_cast<std::size_t>(m->position(0) + m->length(0));
            // The table ends at the first "};" that starts a line, so the closing line must not be
            // indented.
            const std::size_t stop = text.find("\n};", start);
            for (const std::string& one : entries(text.substr(start, stop - start))) {
                // The parts come in the order code, text, writer function, mask; the last two may
                // be left out.
                const std::vector<std::string> parts = fields(one);
                Event event{};
                event.source = fs::relative(file, kRoot).string();
                const std::optional<std::uint32_t> code = constants.value(parts[0], file);
                if (!code) {
                    // An unreadable code is noted and its entry left out, so that one run names
                    // all such entries instead of stopping at the first.
                    problems->push_back(event.source + ": the code \"" + parts[0] +
                                        "\" is no number this test can read");
                    continue;
                }
                event.code = *code;
                event.mask = 0xFFFFFFFFu;
                if (parts.size() > 3) {
                    if (const std::optional<std::uint32_t> mask = constants.value(parts[3], file)) {
                        event.mask = *mask;
                    }
                }
                // A literal text takes precedence; the writer function is looked up, in the
                // table's own file, only when the second part is no string.
                if (const std::optional<std::string> format =
                        parts.size() > 1 ? literals(parts[1]) : std::nullopt) {
                    event.text = *format;
                    event.parameters = parameters_of(event.text);
                } else if (parts.size() > 2) {
                    event.text = writer_text(text, parts[2], &event.parameters);
                }
                events.push_back(event);
            }
        }
    }
    // Sorts by module, then message index, then the whole code: 0x10230001 comes before
    // 0x20230001, as both have module 0x23 and index 1 and differ only in severity. document()
    // needs the modules together, because it opens a section at each change.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        const std::uint32_t ma = (a.code >> 16) & 0x7FFu;
        const std::uint32_t mb = (b.code >> 16) & 0x7FFu;
        return ma != mb                                   ? ma < mb
               : (a.code & 0xFFFFu) != (b.code & 0xFFFFu) ? (a.code & 0xFFFFu) < (b.code & 0xFFFFu)
                                                          : a.code < b.code;
    });
    return events;
}

std::string severity_of(const Event& event)
{
    // A mask that covers none of the top four bits leaves the severity open, so the one in the
    // table's code says nothing about the event as it is raised.
    if ((event.mask & 0xF0000000u) == 0) {
        return "as raised";
    }
    switch (event.code >> 28) {
    case 1:
        return "error";
    case 2:
        return "warning";
    case 4:
        return "information";
    case 8:
        return "trace";
    default:
        return "0x" + std::to_string(event.code >> 28);
    }
}

// The parameters in the order the text shows them: "p1, p2", "p2, p1, p3"; "none" for a text
// without conversions.
std::string parameters_of(const std::string& text)
{
    // The optional group reads a position such as 2$, and the match ends at the first letter. A
    // length modifier therefore does no harm: %08lX matches as %08l and still counts once.
    static const std::regex conversion(R"(%(?:([1-3])\$)?[-+ #0-9.]*[a-zA-Z])");
    std::string shown;
    int next = 1;
    for (std::sregex_iterator m(text.begin(), text.end(), conversion), end; m != end; ++m) {
        if (m->str() == "%%") {
            continue;
        }
        // Only conversions without a position advance the counter: "%u of %u" gives "p1, p2", and
        // "%2$s on %1$u" gives "p2, p1".
        const int index = (*m)[1].matched ? std::stoi((*m)[1].str()) : next++;
        shown += (shown.empty() ? "p" : ", p") + std::to_string(index);
    }
    return shown.empty() ? "none" : shown;
}

// The width is fixed at eight digits, so 0x1230001 becomes 0x01230001. The test searches the
// document for codes in this same form.
std::string hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

// A bar would end the table cell and a line break the whole row, so the first is escaped and the
// second becomes a space.
std::string cell(std::string text)
{
    std::string out;
    for (const char c : text) {
        if (c == '|') {
            out += "\\|";
        } else if (c == '\n') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// The result depends on the events alone, which lets the test compare it with the file character
// by character. The events must arrive sorted by module, or a module would get more than one
// heading.
std::string document(const std::vector<Event>& events)
{
    std::string text =
        "# Events\n\n"
        "Every event the master library raises, as the event texts of its modules give them: the\n"
        "code (severity in bits 28 to 31, module number in bits 16 to 26, message index below), "
        "its\nseverity, its text and the parameters (p1 to p3 of the event) in the order the text "
        "shows\nthem (for a text that a function writes: the values its format takes, \"computed\" "
        "for one made\nof more than a parameter). A code with a mask stands for every code that "
        "agrees with it in the mask's "
        "bits (a\ncyclic task's number in bits 8 to 15, say); \"as raised\" is a code whose "
        "severity the\nraiser chooses. The table is made from the sources by the test "
        "`docs_test` (`docs/events_doc_test.cpp`):\nafter a change of an event text, run it with "
        "`TARN_WRITE_EVENTS_DOC=1` to write this file anew.\n";
    // The start value lies outside the 11 bits of a module number, so the first event always opens
    // a section.
    std::uint32_t module = 0xFFFFFFFFu;
    for (const Event& event : events) {
        const std::uint32_t number = (event.code >> 16) & 0x7FFu;
        if (number != module) {
            module = number;
            char heading[64];
            std::snprintf(heading, sizeof(heading), "\n## Module 0x%02X\n\n", number);
            text += heading;
            text += "| code | mask | severity | text | parameters | source |\n";
            text += "|---|---|---|---|---|---|\n";
        }
        text += "| " + hex(event.code) + " | " +
                (event.mask == 0xFFFFFFFFu ? std::string("") : hex(event.mask)) + " | " +
                severity_of(event) + " | " + cell(event.text) + " | " + event.parameters + " | `" +
                event.source + "` |\n";
    }
    return text;
}

TEST(EventsDocument, ListsEveryEventOfTheModulesTablesWithItsText)
{
    std::vector<std::string> problems;
    const std::vector<Event> events = events_of_tables(&problems);
    // These failures do not end the test: a document is still written or compared, without the
    // entries whose codes could not be read.
    for (const std::string& problem : problems) {
        ADD_FAILURE() << problem;
    }
    // Ends the test before the write step, so a changed table spelling that hides the tables
    // cannot replace the document with a nearly empty one.
    ASSERT_GT(events.size(), 100u) << "the tables were not found";
    const std::string expected = document(events);
    const char* write = std::getenv("TARN_WRITE_EVENTS_DOC");
    // Only the exact value 1 writes; an unset variable or another value leaves the file alone and
    // compares.
    if (write != nullptr && std::string(write) == "1") {
        std::ofstream(kDocument) << expected;
        // Skipping returns from the test, so a run that writes is reported as skipped and not as a
        // comparison that passed.
        GTEST_SKIP() << "wrote " << kDocument;
    }
    const std::string written = contents(kDocument);
    EXPECT_EQ(written, expected)
        << "docs/EVENTS.md is not what the event-text tables make: run "
           "TARN_WRITE_EVENTS_DOC=1 build/dev/docs/docs_test --gtest_filter=EventsDocument.* "
           "to write it anew";
    // Each code the tables give is a row of the document.
    for (const Event& event : events) {
        // Runs even when the comparison above has failed, and names the missing code and the file
        // of its table, which is easier to act on than a difference between two long texts.
        EXPECT_NE(written.find("| " + hex(event.code) + " |"), std::string::npos)
            << hex(event.code) << " of " << event.source << " is missing in docs/EVENTS.md";
    }
}

} // namespace
