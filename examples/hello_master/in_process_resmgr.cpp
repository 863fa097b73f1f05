// hello_master --in-process-resmgr: the stand-in resource manager in the example's own process.
#include "examples/hello_master/in_process_resmgr.h"

#include "resmgr/server.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace {

// The INI text with its "ResourceManager.Location" line naming the endpoint; a text without the
// line gets it in a section "QORMaster" of its own in front.
std::string with_location(std::istream& in, const std::string& endpoint)
{
    std::ostringstream out;
    std::string line;
    bool replaced = false;
    while (std::getline(in, line)) {
        const std::size_t first = line.find_first_not_of(" \t");
        const std::size_t equals = line.find('=');
        if (!replaced && first != std::string::npos && equals != std::string::npos) {
            // The first '=' is itself not blank, so first never lies past equals and the length
            // cannot wrap. For " ResourceManager.Location = a", first is 1 and equals 26, which
            // gives the key with one trailing blank; the erase cuts it to 24 characters. A line
            // that starts with '=' gives an empty key, as npos + 1 is 0.
            std::string key = line.substr(first, equals - first);
            key.erase(key.find_last_not_of(" \t") + 1);
            if (key == "ResourceManager.Location") {
                line = "ResourceManager.Location=" + endpoint;
                // Later lines with the same key pass through unchanged.
                replaced = true;
            }
        }
        out << line << '\n';
    }
    if (!replaced) {
        // In front, the new section cannot split one that the text already has.
        return "[QORMaster]\nResourceManager.Location=" + endpoint + "\n" + out.str();
    }
    return out.str();
}

} // namespace

int run_with_in_process_resmgr(const std::string& source, int (*run)(const std::string& ini_path))
{
    namespace fs = std::filesystem;
    std::ifstream in(source);
    if (!in) {
        std::fprintf(stderr, "hello_master: cannot read %s: %s\n", source.c_str(),
                     std::strerror(errno));
        return 1;
    }
    try {
        tarn::resmgr::ServerOptions options;
        // Port 0 lets the system pick a free port, so the real address is known only from
        // endpoint() once the server exists.
        options.listen = "127.0.0.1:0";
        options.record = true;
        tarn::resmgr::Server resource_manager(options);
        std::printf("resource manager in this process, listening on %s\n",
                    resource_manager.endpoint().c_str());

        // mkdtemp overwrites the X's in place, so folder then holds the real name.
        std::string folder = (fs::temp_directory_path() / "hello_master-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) {
            std::fprintf(stderr, "hello_master: cannot make a temporary folder %s: %s\n",
                         folder.c_str(), std::strerror(errno));
            return 1;
        }
        const fs::path copy = fs::path(folder) / fs::path(source).filename();
        // The unnamed stream is closed at the end of this statement, so the copy is flushed before
        // run opens it.
        std::ofstream(copy) << with_location(in, resource_manager.endpoint());
        const int status = run(copy.string());
        std::error_code ignored;
        // With an error_code a failed removal does not throw, and run's status is still returned.
        fs::remove_all(folder, ignored);

        std::printf("resource manager saw:\n");
        for (const std::string& request : resource_manager.recorded_descriptions()) {
            std::printf("  %s\n", request.c_str());
        }
        return status;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hello_master: in-process resource manager: %s\n", error.what());
        return 1;
    }
}
