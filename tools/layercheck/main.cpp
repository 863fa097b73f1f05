// tarn-layercheck SOURCE_ROOT [ARCHITECTURE_MD]: checks the includes and the service references
// of the tree against the layer order of the document (SOURCE_ROOT/docs/ARCHITECTURE.md by
// default). Prints every offending include or service use as file:line with its edge; exits 0
// when there is none, 1 when there are, 2 when the document cannot be read.
#include "tools/layercheck/layercheck.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s SOURCE_ROOT [ARCHITECTURE_MD]\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    const std::string document = argc == 3 ? argv[2] : root + "/docs/ARCHITECTURE.md";
    std::ifstream stream(document);
    if (!stream) {
        std::fprintf(stderr, "%s: cannot be read\n", document.c_str());
        return 2;
    }
    std::ostringstream text;
    text << stream.rdbuf();
    tarn::layercheck::Rules rules;
    std::string error;
    if (!tarn::layercheck::parse_rules(text.str(), &rules, &error)) {
        std::fprintf(stderr, "%s: %s\n", document.c_str(), error.c_str());
        return 2;
    }
    const auto findings = tarn::layercheck::check_tree(root, rules);
    for (const auto& finding : findings) {
        std::printf("%s\n", tarn::layercheck::format(finding).c_str());
    }
    if (!findings.empty()) {
        std::printf("%zu include(s) or service use(s) against the layer order of %s\n",
                    findings.size(),
                    document.c_str());
        return 1;
    }
    return 0;
}
