// The layering check of the source tree: every #include "..." of every source file is an edge
// from the including file's folder to the included file's folder, and each edge must be allowed
// by the layer order and the rules that docs/ARCHITECTURE.md states in two fenced blocks:
//
//   ```layers                      bottom to top; the folders of one layer share a line. A file
//   core/os core/result            may include its own layer and every layer below it, and the
//   core/env                       services header (*_services.h) of any layered folder.
//   ```
//
//   ```rules                       <folder>: the only folders (besides its own) that a file of
//   base:                          that folder may include; it replaces the layer order there.
//   pktdrv: base sim/segment       <file name pattern>: folders that files so named may include
//   *_test.cpp: resmgr             wherever they stand, besides what their folder allows.
//   ```
//
// Every service a file names in its code (an SVC_ token outside comments and texts: a call, a
// hook, an implementation, a declaration) is an edge as well, from the file's folder to the
// folder of the services header that declares the descriptor (`SVC_X{}`), judged by the same
// order and rules: the include of a services header from any layer is allowed for its types, but
// its services may be used only from its own layer and the layers above. A lower layer that must
// reach up declares the service itself, as a hook that the higher layer serves.
//
// A services header may itself include only core/env/env.h, the public tarn/ headers and other
// services headers. Every source file must stand in a folder that one of the blocks names, and
// every include must name a file in such a folder. Folders named testdata (fixture trees) and
// the build folders are not read.
#pragma once

#include <string>
#include <vector>

namespace tarn::layercheck {

// The layer order and the rules, as read from the document.
struct Rules {
    std::vector<std::vector<std::string>> layers; // bottom first
    struct Rule {
        std::string key; // a folder, or a file name pattern with '*'
        std::vector<std::string> allowed;
    };
    std::vector<Rule> rules;
};

// One offending include or service use, or a file or include the blocks do not place.
struct Finding {
    std::string file; // relative to the source root
    int line = 0;
    std::string from; // the including file's folder ("" when none is named)
    std::string to;   // the included file's or the declaring header's folder, or the include
                      // itself for services headers
    std::string why;
};

// Reads the two blocks from the text of the document; false (with the reason in *error) when the
// layers block is missing or a line cannot be read.
bool parse_rules(const std::string& text, Rules* rules, std::string* error);

// Checks every source file under root against the rules.
std::vector<Finding> check_tree(const std::string& root, const Rules& rules);

// "file:line: from -> to: why"
std::string format(const Finding& finding);

} // namespace tarn::layercheck
