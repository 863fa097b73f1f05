// hello_master: the smallest program around the master library.
//
// It starts the stand-in resource manager in-process on a free port, writes a copy of the example
// INI file that names that port, starts the library with it, creates the first master the file
// lists, prints what the library and the master report about themselves and what the resource
// manager saw, frees the master and stops the library.
//
//     hello_master [ini-file]
#include "resmgr/server.h"
#include "tarn/tarn.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int fail(const char* what, TARN_RESULT result)
{
    char text[256] = {};
    std::uint32_t length = 0;
    TarnGetErrorMessage(result, text, sizeof(text), &length);
    std::printf("%s failed: 0x%04" PRIX32 " %s\n", what, result, text);
    return 1;
}

// The INI text with its "ResourceManager.Location" line pointing at the endpoint.
std::string with_location(const std::string& path, const std::string& endpoint)
{
    std::ifstream in(path);
    std::ostringstream out;
    std::string line;
    bool replaced = false;
    while (std::getline(in, line)) {
        if (!replaced && line.rfind("ResourceManager.Location=", 0) == 0) {
            line = "ResourceManager.Location=" + endpoint;
            replaced = true;
        }
        out << line << '\n';
    }
    if (!replaced) {
        // A file without the line gets it in a section of its own in front.
        return "[QORMaster]\nResourceManager.Location=" + endpoint + "\n" + out.str();
    }
    return out.str();
}

} // namespace

int main(int argc, char** argv)
{
    const std::string source = argc > 1 ? argv[1] : TARN_EXAMPLE_INI;
    if (!std::ifstream(source)) {
        std::printf("cannot read %s\n", source.c_str());
        return 1;
    }

    tarn::resmgr::Server resource_manager{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::printf("resource manager listening on %s\n", resource_manager.endpoint().c_str());

    const std::string ini_path = "hello_master." + std::to_string(::getpid()) + ".ini";
    std::ofstream(ini_path) << with_location(source, resource_manager.endpoint());

    TARN_RESULT result = TarnVoveInit(ini_path.c_str());
    if (TARN_FAILED(result)) {
        std::remove(ini_path.c_str());
        return fail("TarnVoveInit", result);
    }

    std::uint32_t version = 0;
    std::uint32_t build = 0;
    TarnGetMasterVersion(&version, &build);
    std::printf("master library version 0x%05" PRIX32 ", build 0x%08" PRIX32 "\n", version, build);

    std::uint32_t length = 0;
    TarnMasterGetInitString(nullptr, nullptr, &length);
    std::vector<char> path(length + 1, '\0');
    TarnMasterGetInitString(nullptr, path.data(), &length);
    std::printf("INI file: %s\n", path.data());

    std::uint32_t count = 0;
    TarnMasterGetConfigurationsCount(&count);
    std::printf("configured masters: %" PRIu32 "\n", count);
    std::string name = "QORMaster";
    for (std::uint32_t i = 0; i < count; ++i) {
        char text[256] = {};
        std::uint32_t size = sizeof(text);
        if (TARN_SUCCEEDED(TarnMasterGetConfigurationName(i, text, &size))) {
            std::printf("  %" PRIu32 ": %s\n", i, text);
            if (i == 0) {
                name = text;
            }
        }
    }

    char location[260] = {};
    TarnMasterGetInitParameter(nullptr, nullptr, "ResourceManager.Location", TARN_INI_TYPE_STRING,
                               location, sizeof(location));
    std::printf("resource manager of the INI file: %s\n", location);

    TARN_HANDLE master = 0;
    result = TarnCreateMasterEx(name.c_str(), &master);
    if (TARN_FAILED(result)) {
        TarnVoveDestroy();
        std::remove(ini_path.c_str());
        return fail("TarnCreateMasterEx", result);
    }
    std::printf("created master \"%s\", handle 0x%08" PRIX32 "\n", name.c_str(), master);

    TARN_HANDLE found = 0;
    result = TarnLookUpMasterHandleByConfigurationName(name.c_str(), &found);
    std::printf("look-up by configuration name: 0x%04" PRIX32 ", handle 0x%08" PRIX32 "\n", result,
                found);
    std::printf("resource manager: %zu channel(s) open\n", resource_manager.channel_count());

    result = TarnFreeMaster(master);
    if (TARN_FAILED(result)) {
        TarnVoveDestroy();
        std::remove(ini_path.c_str());
        return fail("TarnFreeMaster", result);
    }
    std::printf("freed master \"%s\"\n", name.c_str());
    TarnVoveDestroy();
    std::remove(ini_path.c_str());

    std::printf("resource manager saw:\n");
    for (const std::string& request : resource_manager.recorded_descriptions()) {
        std::printf("  %s\n", request.c_str());
    }
    return 0;
}
