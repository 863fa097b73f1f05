// hello_master: the smallest program around the master library.
//
// It starts the library with an INI file, creates the first master the file lists, prints what
// the library and the master report about themselves, frees the master and stops the library.
// The library registers every master with the resource manager that the file's
// "ResourceManager.Location" names, so tarn-resmgr must listen there:
//
//     tarn-resmgr --listen 127.0.0.1:5200 &
//     hello_master my.ini
//
// It uses nothing but the public headers and libtarncore.so. Built inside the source tree it has
// one more option, --in-process-resmgr: it then runs the stand-in resource manager itself on a
// free port, starts the library with a copy of the INI file that names that port (in a temporary
// folder, removed at the end), and prints what the resource manager saw.
#include "tarn/tarn.h"

#ifdef TARN_EXAMPLE_IN_PROCESS_RESMGR
#include "examples/hello_master/in_process_resmgr.h"
#endif

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char kUsage[] = "usage: hello_master [--in-process-resmgr] [ini-file]\n"
                          "       hello_master --help\n";

void print_help()
{
    std::fputs(kUsage, stdout);
    std::printf(
        "\nStarts the master library with the INI file (default %s), creates the first master\n"
        "it lists, prints what the library and the master report and frees the master again.\n"
        "The resource manager that the file's ResourceManager.Location names must be running\n"
        "(tarn-resmgr --listen <address:port>).\n\n"
        "  --in-process-resmgr  run the resource manager in this program on a free port%s\n"
        "  --help               this text\n",
        TARN_EXAMPLE_INI,
#ifdef TARN_EXAMPLE_IN_PROCESS_RESMGR
        ""
#else
        " (not in this build)"
#endif
    );
}

std::string result_text(TARN_RESULT result)
{
    char text[256] = {};
    std::uint32_t length = 0;
    TarnGetErrorMessage(result, text, sizeof(text) - 1, &length);
    char code[16];
    std::snprintf(code, sizeof(code), "0x%04" PRIX32, result);
    return std::string(code) + " " + text;
}

int fail(const char* what, TARN_RESULT result)
{
    std::fprintf(stderr, "hello_master: %s failed: %s\n", what, result_text(result).c_str());
    return 1;
}

// Starts the library, creates, looks up and frees the first master of the file, stops the
// library; 0, or 1 with the reason on standard error.
int run_master(const std::string& ini_path)
{
    TARN_RESULT result = TarnVoveInit(ini_path.c_str());
    if (TARN_FAILED(result)) {
        std::fprintf(stderr, "hello_master: TarnVoveInit(\"%s\") failed: %s\n", ini_path.c_str(),
                     result_text(result).c_str());
        // The file has been read (the program opened it above), so these are the resource
        // manager's: nobody listening, no hello answer, or no answer in time. After a failed start
        // the parameter block still holds what the file said.
        if (result == TARN_E_FILE_OPEN || result == TARN_E_ABORTED ||
            result == TARN_E_CALL_TIMEOUT) {
            const char* location = TarnGetINIParamsEx()->resource_manager_location;
            std::fprintf(stderr,
                         "hello_master: no resource manager answers at %s "
                         "(ResourceManager.Location)\n"
                         "hello_master: start one there with: tarn-resmgr --listen %s\n",
                         location, location);
        }
        return 1;
    }

    std::uint32_t version = 0;
    std::uint32_t build = 0;
    TarnGetMasterVersion(&version, &build);
    std::printf("master library version 0x%05" PRIX32 ", build 0x%08" PRIX32 "\n", version, build);

    std::uint32_t length = 0;
    TarnMasterGetInitString(nullptr, nullptr, &length);
    std::string path(length, '\0');
    TarnMasterGetInitString(nullptr, path.data(), &length);
    std::printf("INI file: %s\n", path.c_str());

    char location[260] = {};
    TarnMasterGetInitParameter(nullptr, nullptr, "ResourceManager.Location", TARN_INI_TYPE_STRING,
                               location, sizeof(location));
    std::printf("resource manager: %s\n", location);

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

    TARN_HANDLE master = 0;
    result = TarnCreateMasterEx(name.c_str(), &master);
    if (TARN_FAILED(result)) {
        TarnVoveDestroy();
        return fail(("TarnCreateMasterEx(\"" + name + "\")").c_str(), result);
    }
    std::printf("created master \"%s\", handle 0x%08" PRIX32 "\n", name.c_str(), master);

    TARN_HANDLE found = 0;
    result = TarnLookUpMasterHandleByConfigurationName(name.c_str(), &found);
    std::printf("look-up by configuration name: %s, handle 0x%08" PRIX32 "\n",
                result_text(result).c_str(), found);

    result = TarnFreeMaster(master);
    if (TARN_FAILED(result)) {
        TarnVoveDestroy();
        return fail("TarnFreeMaster", result);
    }
    std::printf("freed master \"%s\"\n", name.c_str());
    TarnVoveDestroy();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    bool in_process = false;
    std::string source = TARN_EXAMPLE_INI;
    int operands = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            print_help();
            return 0;
        }
        if (std::strcmp(argv[i], "--in-process-resmgr") == 0) {
            in_process = true;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::fprintf(stderr, "hello_master: unknown option '%s'\n%s", argv[i], kUsage);
            return 2;
        } else if (++operands > 1) {
            std::fprintf(stderr, "hello_master: unexpected argument '%s'\n%s", argv[i], kUsage);
            return 2;
        } else {
            source = argv[i];
        }
    }
    if (std::FILE* file = std::fopen(source.c_str(), "rb")) {
        std::fclose(file);
    } else {
        std::fprintf(stderr, "hello_master: cannot read %s: %s\n", source.c_str(),
                     std::strerror(errno));
        return 1;
    }
    if (!in_process) {
        return run_master(source);
    }
#ifdef TARN_EXAMPLE_IN_PROCESS_RESMGR
    return run_with_in_process_resmgr(source, run_master);
#else
    std::fprintf(stderr, "hello_master: this build has no in-process resource manager; start "
                         "tarn-resmgr instead\n");
    return 2;
#endif
}
