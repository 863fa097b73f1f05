// The layering check: reads the layer order and the rules, walks the tree, judges every include.
#include "tools/layercheck/layercheck.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace tarn::layercheck {
namespace {

namespace fs = std::filesystem;

// Enforces an include order between the folders of a source tree. parse_rules reads the layers and
// rules from fenced blocks of a text, and check_tree builds a Placement from them and goes over
// the sorted source files twice. The first pass records which folder declares each service, and
// the second judges quoted includes and service names against that record and the Placement. The
// scan is purely textual, so an include in an inactive #if branch counts too. The findings come
// back in file and line order, ready for format.
constexpr const char* kSourceExtensions[] = {".c", ".cc", ".cpp", ".h", ".hpp"};
// Compared with the first path component only, so a folder named build deeper in the tree is still
// checked, whereas testdata is left out at any depth.
constexpr const char* kSkippedAtTop[] = {"build", "out", ".git"};
constexpr const char* kSkippedAnywhere[] = {"testdata"};
// What a services header may include.
constexpr const char* kServicesHeaderMayInclude = "core/env/env.h";
constexpr const char* kPublicPrefix = "tarn/";
constexpr const char* kPublicFolder = "include/tarn";
constexpr const char* kServicesSuffix = "_services.h";

std::string trim(const std::string& text)
{
    // The carriage return counts as blank, so files with CRLF line ends give the same words as
    // files with LF.
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream stream(text);
    std::string word;
    while (stream >> word) {
        out.push_back(word);
    }
    return out;
}

bool ends_with(const std::string& text, const std::string& suffix)
{
    // The size test comes first because the subtraction after it would wrap around for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// '*' matches any run of characters, everything else itself.
bool matches(const std::string& pattern, const std::string& name)
{
    std::size_t p = 0;
    std::size_t n = 0;
    // Remembers the last star and where its run ends, so that a mismatch can lengthen the run by
    // one and try again. With "*_test.cpp" and "a_b_test.cpp" the run grows from "" to "a" and
    // then to "a_b", where the rest matches.
    std::size_t star = std::string::npos;
    std::size_t resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string::npos) {
            // Going back to the latest star is enough: an earlier star never needs a longer run,
            // since the later one can take up the same characters.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // The name is used up, so what is left of the pattern may only be stars, each matching
    // nothing.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

bool is_pattern(const std::string& key)
{
    return key.find('*') != std::string::npos;
}

// The lines of the fenced block whose opening fence carries the name, comments and blank lines
// dropped; false when there is no such block.
bool fenced_block(const std::string& text, const std::string& name, std::vector<std::string>* out)
{
    std::istringstream stream(text);
    std::string line;
    bool inside = false;
    bool found = false;
    while (std::getline(stream, line)) {
        const std::string bare = trim(line);
        if (!inside) {
            if (bare == "```" + name) {
                inside = true;
                found = true;
            }
            continue;
        }
        if (bare == "```") {
            // Only the first block of that name is read; a block without a closing fence runs to
            // the end of the text.
            break;
        }
        // Cuts the line at its first '#'. Without one, find returns npos and substr keeps the
        // whole line.
        const std::string content = trim(bare.substr(0, bare.find('#')));
        if (!content.empty()) {
            out->push_back(content);
        }
    }
    return found;
}

// What the blocks say about the tree, looked up per folder.
class Placement {
public:
    // Keeps a reference to the rules and pointers into their vector, so the rules must outlive
    // this object and stay unchanged meanwhile.
    explicit Placement(const Rules& rules) : rules_(rules)
    {
        for (std::size_t i = 0; i < rules.layers.size(); ++i) {
            for (const std::string& folder : rules.layers[i]) {
                // The folders of one line share a layer, and a smaller index is a lower layer. A
                // folder named in two layers ends up in the later one.
                layer_of_[folder] = static_cast<int>(i);
                folders_.push_back(folder);
            }
        }
        for (const Rules::Rule& rule : rules.rules) {
            if (!is_pattern(rule.key)) {
                own_rule_[rule.key] = &rule;
                folders_.push_back(rule.key);
            }
        }
        // The longest folder wins: pktdrv/tests before pktdrv.
        std::sort(folders_.begin(), folders_.end(),
                  [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    }

    // The named folder that holds the path, or "".
    std::string folder_of(const std::string& path) const
    {
        // The folders are sorted longest first, so the first hit is the most specific. The added
        // slash keeps a folder "core" from claiming "core2/a.h".
        for (const std::string& folder : folders_) {
            if (path == folder || starts_with(path, folder + "/")) {
                return folder;
            }
        }
        return "";
    }

    bool layered(const std::string& folder) const { return layer_of_.count(folder) != 0; }

    // Whether a file of folder `from`, named `name`, may include a file of folder `to`; *why says
    // what forbids it. A services header is no exception: what a lower layer needs of it, types
    // and constants too, belongs with that layer.
    bool allows(const std::string& from, const std::string& name, const std::string& to,
                std::string* why) const
    {
        return allows_edge(from, name, to, why, "");
    }

    // Whether a file of folder `from`, named `name`, may use a service that folder `to`
    // declares; *why says what forbids it.
    bool allows_reference(const std::string& from, const std::string& name, const std::string& to,
                          const std::string& service, std::string* why) const
    {
        return allows_edge(from, name, to, why, service);
    }

private:
    // An include (service empty) or the use of a service that folder `to` declares.
    bool allows_edge(const std::string& from, const std::string& name, const std::string& to,
                     std::string* why, const std::string& service) const
    {
        if (from == to) {
            return true;
        }
        // A pattern rule is matched against the file name, not the folder, and can only grant:
        // when none fits, the checks below still decide.
        for (const Rules::Rule& rule : rules_.rules) {
            if (is_pattern(rule.key) && matches(rule.key, name) && listed(rule.allowed, to)) {
                return true;
            }
        }
        const auto own = own_rule_.find(from);
        // A folder with a rule of its own is judged by that list alone. The layer order is not
        // consulted, even if the folder is a layer as well.
        if (own != own_rule_.end()) {
            if (listed(own->second->allowed, to)) {
                return true;
            }
            *why = service.empty()
                       ? "not among the folders that " + from + " may include"
                       : service + " of a folder that " + from + " may not use";
            return false;
        }
        if (!layered(to)) {
            *why = to + " is not a layer of the library";
            return false;
        }
        // The lookup cannot fail for a folder that folder_of returned: such a name comes from a
        // layer or from an exact rule, and the exact rules were dealt with above.
        const int from_layer = layer_of_.at(from);
        const int to_layer = layer_of_.at(to);
        // A folder may use its own layer and those below. From index 0 to index 2 is refused as
        // "upward: layer 1 includes layer 3", since the message counts from one.
        if (to_layer <= from_layer) {
            return true;
        }
        *why = "upward: layer " + std::to_string(from_layer + 1) +
               (service.empty() ? " includes" : " uses " + service + " of") + " layer " +
               std::to_string(to_layer + 1);
        return false;
    }

    static bool listed(const std::vector<std::string>& folders, const std::string& folder)
    {
        return std::find(folders.begin(), folders.end(), folder) != folders.end();
    }

    const Rules& rules_;
    std::map<std::string, int> layer_of_;
    std::map<std::string, const Rules::Rule*> own_rule_;
    std::vector<std::string> folders_;
};

bool is_source(const fs::path& path)
{
    const std::string extension = path.extension().string();
    for (const char* known : kSourceExtensions) {
        if (extension == known) {
            return true;
        }
    }
    return false;
}

bool skipped(const fs::path& relative)
{
    auto part = relative.begin();
    if (part == relative.end()) {
        return false;
    }
    for (const char* name : kSkippedAtTop) {
        if (part->string() == name) {
            return true;
        }
    }
    // Starts again at the first component, because the loop above did not move part; a testdata
    // folder at the top is therefore found too.
    for (; part != relative.end(); ++part) {
        for (const char* name : kSkippedAnywhere) {
            if (part->string() == name) {
                return true;
            }
        }
    }
    return false;
}

// The quoted includes of a file: (line number, included path).
std::vector<std::pair<int, std::string>> quoted_includes(const fs::path& path)
{
    std::vector<std::pair<int, std::string>> out;
    // Works on the raw lines rather than on code_only's result, which would have blanked the
    // quoted path.
    std::ifstream stream(path);
    std::string line;
    int number = 0;
    while (std::getline(stream, line)) {
        ++number;
        std::string bare = trim(line);
        if (!starts_with(bare, "#")) {
            continue;
        }
        // Blanks are allowed between '#' and the word, so "#  include" is recognised as well.
        bare = trim(bare.substr(1));
        if (!starts_with(bare, "include")) {
            continue;
        }
        bare = trim(bare.substr(7));
        // Includes in angle brackets end here and are not judged.
        if (bare.size() < 2 || bare[0] != '"') {
            continue;
        }
        const std::size_t close = bare.find('"', 1);
        if (close != std::string::npos) {
            out.emplace_back(number, bare.substr(1, close - 1));
        }
    }
    return out;
}

// An include names a path from the source root; the public headers are found as tarn/...
std::string include_path(const std::string& include)
{
    // "tarn/tarn.h" becomes "include/tarn/tarn.h", the path by which Placement knows the folder.
    if (starts_with(include, kPublicPrefix)) {
        return std::string(kPublicFolder) + "/" + include.substr(std::string(kPublicPrefix).size());
    }
    return include;
}

// The text with its comments, string and character literals blanked out, line breaks kept: a
// service named in a comment or a message is no use of it.
std::string code_only(const std::string& text)
{
    // Characters are overwritten in place and none is removed, so positions and line numbers in
    // the result are those of the source.
    std::string out = text;
    enum { kCode, kLine, kBlock, kString, kChar } state = kCode;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        const char next = i + 1 < out.size() ? out[i + 1] : '\0';
        // In this switch, continue keeps the current character and break sends it to the blanking
        // below. Code and the quotes around a literal are kept; comments and the contents of
        // literals are not.
        switch (state) {
        case kCode:
            if (c == '/' && next == '/') {
                state = kLine;
            } else if (c == '/' && next == '*') {
                state = kBlock;
            } else if (c == '"') {
                state = kString;
                continue;
            } else if (c == '\'' &&
                       (i == 0 || !std::isxdigit(static_cast<unsigned char>(out[i - 1])))) {
                // A quote after a digit separates digits (0x00'FF) and opens no literal.
                state = kChar;
                continue;
            } else {
                continue;
            }
            break;
        case kLine:
            if (c == '\n') {
                state = kCode;
                continue;
            }
            break;
        case kBlock:
            if (c == '*' && next == '/') {
                // Both characters of the comment's end are consumed together, so the slash is not
                // read again as the start of another comment.
                out[i] = ' ';
                out[++i] = ' ';
                state = kCode;
                continue;
            }
            break;
        case kString:
        case kChar:
            // An escape is blanked as a pair, so an escaped quote does not end the literal. A
            // backslash before a line break is left out of this, which keeps the break.
            if (c == '\\' && next != '\n') {
                out[i] = ' ';
                out[++i] = ' ';
                continue;
            }
            // A line break ends a literal too, so a stray quote can hide code only up to the end
            // of its line.
            if (c == (state == kString ? '"' : '\'') || c == '\n') {
                state = kCode;
                continue;
            }
            break;
        }
        if (out[i] != '\n') {
            out[i] = ' ';
        }
    }
    return out;
}

bool is_word_char(char c)
{
    // The cast is required: isalnum is undefined for negative values, which a plain char may hold
    // for bytes above 127.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Every service name (SVC_...) of the code: (line number, name, followed by "{}"). A name followed
// by an empty brace pair is a descriptor's declaration.
struct ServiceToken {
    int line;
    std::string name;
    bool declaration;
};

std::vector<ServiceToken> service_tokens(const std::string& code)
{
    std::vector<ServiceToken> out;
    constexpr const char* kPrefix = "SVC_";
    int line = 1;
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (code[i] == '\n') {
            ++line;
            continue;
        }
        // The name must start a word, so MY_SVC_X is no hit. Near the end of the text compare sees
        // fewer than four characters and reports a difference.
        if (code.compare(i, 4, kPrefix) != 0 || (i > 0 && is_word_char(code[i - 1]))) {
            continue;
        }
        std::size_t end = i;
        while (end < code.size() && is_word_char(code[end])) {
            ++end;
        }
        std::size_t after = code.find_first_not_of(" \t", end);
        // The npos test must come first, as compare throws for a position beyond the text. "SVC_A
        // {}" is a declaration, while "SVC_A{1}" and "SVC_A(" are uses.
        const bool declaration = after != std::string::npos && code.compare(after, 2, "{}") == 0;
        out.push_back({line, code.substr(i, end - i), declaration});
        // The loop adds one, so the scan resumes right after the name and a line break standing
        // there is still counted.
        i = end - 1;
    }
    return out;
}

std::string read_file(const fs::path& path)
{
    std::ifstream stream(path);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

bool services_header_may_include(const std::string& include)
{
    // This is a narrower test that comes on top of the layer order: an include that passes here is
    // still judged by Placement.
    return include == kServicesHeaderMayInclude || starts_with(include, kPublicPrefix) ||
           ends_with(include, kServicesSuffix);
}

} // namespace

bool parse_rules(const std::string& text, Rules* rules, std::string* error)
{
    std::vector<std::string> lines;
    // An empty block is refused like a missing one, because without layers nothing could be
    // placed.
    if (!fenced_block(text, "layers", &lines) || lines.empty()) {
        *error = "no ```layers block";
        return false;
    }
    // Each line is one layer, the lowest first, and its words are the folders in it.
    for (const std::string& line : lines) {
        rules->layers.push_back(words(line));
    }
    // fenced_block appends to the vector, so without this the layer lines would be parsed again as
    // rules. The rules block is optional, hence its result is not looked at.
    lines.clear();
    fenced_block(text, "rules", &lines);
    for (const std::string& line : lines) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            *error = "a rule without \"folder:\": " + line;
            return false;
        }
        // "a: b c" gives the key "a" and the allowed folders b and c. With nothing after the colon
        // the list is empty, and an exact key then grants nothing beyond the folder itself.
        rules->rules.push_back({trim(line.substr(0, colon)), words(line.substr(colon + 1))});
    }
    return true;
}

std::vector<Finding> check_tree(const std::string& root, const Rules& rules)
{
    const Placement placement(rules);
    std::vector<fs::path> files;
    const fs::path base(root);
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator();
         ++it) {
        // The path from the root is what the skip lists, the folder lookup and the findings work
        // with, wherever the tree lies.
        const fs::path relative = fs::relative(it->path(), base);
        if (it->is_directory() && skipped(relative)) {
            // Keeps the iterator from entering the folder; continue alone would pass over the
            // entry and still visit what is inside.
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && is_source(it->path())) {
            files.push_back(relative);
        }
    }
    // Directory iteration has no fixed order. Sorting makes the result repeatable, including which
    // header wins when two declare the same service.
    std::sort(files.begin(), files.end());

    // Which folder declares each service: the folder of the services header that holds its
    // descriptor.
    std::map<std::string, std::string> declared_in;
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        const std::string folder = placement.folder_of(file.generic_string());
        if (!ends_with(name, kServicesSuffix) || folder.empty()) {
            continue;
        }
        for (const ServiceToken& token : service_tokens(code_only(read_file(base / file)))) {
            if (token.declaration) {
                // emplace keeps an existing entry, so the first declaring header in path order
                // decides the folder.
                declared_in.emplace(token.name, folder);
            }
        }
    }

    std::vector<Finding> findings;
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        const std::string relative = file.generic_string();
        const std::string from = placement.folder_of(relative);
        if (from.empty()) {
            findings.push_back({relative, 0, "", "", "its folder is not in the layers or rules"});
            continue;
        }
        const bool services_header = ends_with(name, kServicesSuffix);
        for (const auto& [line, include] : quoted_includes(base / file)) {
            // An include refused here gets no second finding from the layer check, because of the
            // continue.
            if (services_header && !services_header_may_include(include)) {
                findings.push_back({relative, line, from, include,
                                    "a services header includes only core/env/env.h, tarn/ "
                                    "headers and other services headers"});
                continue;
            }
            const std::string target = include_path(include);
            const std::string to = placement.folder_of(target);
            if (to.empty()) {
                // The include's text stands in for the target here, as there is no folder to name.
                findings.push_back({relative, line, from, include,
                                    "the included file's folder is not in the layers or rules"});
                continue;
            }
            std::string why;
            if (!placement.allows(from, name, to, &why)) {
                findings.push_back({relative, line, from, to, why});
            }
        }
        // Every service the file names, declared, implemented, hooked or called, by the layer of
        // the header that declares it.
        for (const ServiceToken& token : service_tokens(code_only(read_file(base / file)))) {
            const auto declaring = declared_in.find(token.name);
            // A name that no services header in the tree declares has no folder to compare with
            // and is passed over.
            if (declaring == declared_in.end()) {
                continue;
            }
            std::string why;
            if (!placement.allows_reference(from, name, declaring->second, token.name, &why)) {
                findings.push_back({relative, token.line, from, declaring->second, why});
            }
        }
    }
    // Each file's includes were added before its service uses, so the two are merged by line here.
    // The stable sort keeps the include first when both fall on one line.
    std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
        return a.file != b.file ? a.file < b.file : a.line < b.line;
    });
    return findings;
}

std::string format(const Finding& finding)
{
    std::string text = finding.file + ":" + std::to_string(finding.line) + ": ";
    // The arrow is dropped when neither side is known: "x/a.cpp:0: its folder is not in the layers
    // or rules", against "x/a.cpp:7: x -> y: " followed by the reason.
    if (!finding.from.empty() || !finding.to.empty()) {
        text += finding.from + " -> " + finding.to + ": ";
    }
    return text + finding.why;
}

} // namespace tarn::layercheck
